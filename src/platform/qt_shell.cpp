// The Qt window shell.
#include "platform/qt_shell.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QIcon>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>

#include "platform/qt_window_state.hpp"
#include "server/access.hpp"
#include "util/log.hpp"

namespace zelvo {

std::string without_token(std::string text) {
  if (!init_token()) return text;  // no token could be drawn, so none can leak
  const std::string& token = TOKEN();
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
    text.replace(at, token.size(), "…");
  return text;
}

namespace {

bool is_web_link(const QUrl& url) { return url.scheme() == u"http" || url.scheme() == u"https"; }

void open_with_system(const QUrl& url) {
  if (!QDesktopServices::openUrl(url)) log_line("can't open a link with the system");
}

// Stands in for a new window the page asks for (target="_blank", window.open): its first
// address goes to the system's opener and the page is dropped.
class LinkCatcher : public QWebEnginePage {
 public:
  explicit LinkCatcher(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    QTimer::singleShot(10000, this, &QObject::deleteLater);  // asked for a window, never navigated
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
    if (is_main_frame) {
      if (is_web_link(url)) open_with_system(url);
      deleteLater();
    }
    return false;
  }
};

// The page of the main window: its main frame stays on the local page; other web links go
// to the system's opener; console messages reach the log only without the token.
class LocalPage : public QWebEnginePage {
 public:
  LocalPage(QWebEngineProfile* profile, QUrl origin, QObject* parent)
      : QWebEnginePage(profile, parent), origin_(std::move(origin)) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
    if (!is_main_frame || is_local(url)) return true;
    if (is_web_link(url)) open_with_system(url);
    return false;
  }

  QWebEnginePage* createWindow(WebWindowType) override { return new LinkCatcher(profile(), this); }

  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString&) override {
    if (level == ErrorMessageLevel)
      log_line(without_token("page: " + message.toStdString() + " (line " + std::to_string(line) + ")"));
  }

 private:
  bool is_local(const QUrl& url) const {
    return url.scheme() == origin_.scheme() && url.host() == origin_.host() && url.port() == origin_.port();
  }

  QUrl origin_;
};

}  // namespace

// The main window: the web view, below the menu bar where the platform has menus in windows.
// Closing it quits the application.
class MainWindow : public QMainWindow {
 public:
  MainWindow(std::string label, std::function<void()> on_close)
      : label_(std::move(label)), on_close_(std::move(on_close)), view_(new QWebEngineView(this)) {
    setObjectName(QString::fromStdString(label_));
    setCentralWidget(view_);
  }

  QWebEngineView* view() const { return view_; }

  const std::string& label() const { return label_; }

  WindowState state() const {
    QRect normal = normalGeometry();
    if (!normal.isValid()) normal = geometry();
    return WindowState{
        .width = normal.width(),
        .height = normal.height(),
        .x = normal.x(),
        .y = normal.y(),
        .maximized = isMaximized(),
        .visible = isVisible(),
        .decorated = !(windowFlags() & Qt::FramelessWindowHint),
        .fullscreen = isFullScreen(),
    };
  }

  // Before the first show. A position that is on no screen any more is dropped, so the
  // window never opens out of reach.
  void restore(const WindowState& s) {
    QSize size = QSize(s.width, s.height).expandedTo(minimumSize());
    QRect rect(QPoint(s.x, s.y), size);
    bool on_screen = false;
    for (QScreen* screen : QGuiApplication::screens())
      if (screen->availableGeometry().intersects(rect)) on_screen = true;
    if (on_screen)
      setGeometry(rect);
    else
      resize(size);
    setWindowFlag(Qt::FramelessWindowHint, !s.decorated);
  }

  // Shows the window in its restored state. A window saved hidden is shown too: nothing
  // else could bring it back.
  void show_as(const std::optional<WindowState>& s) {
    if (s && s->fullscreen)
      showFullScreen();
    else if (s && s->maximized)
      showMaximized();
    else
      show();
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    log_line("window: close requested, quitting");  // shows whether a close reached the window at all
    event->accept();
    if (on_close_) on_close_();
  }

 private:
  std::string label_;
  std::function<void()> on_close_;
  QWebEngineView* view_;
};

QtShell::QtShell(const AppContext& context, std::optional<std::filesystem::path> window_state_file)
    : context_(context), window_state_file_(std::move(window_state_file)) {}

QtShell::~QtShell() { release(); }

bool QtShell::post_main(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (closed_ || exit_code_) return false;
  QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
  return true;
}

void QtShell::show_error_dialog(std::string title, std::string text, std::function<void()> on_close) {
  log_line("dialog: " + title + ": " + text);
  auto* box = new QMessageBox(QMessageBox::Critical, QString::fromStdString(title), QString::fromStdString(text),
                              QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Closed by its button, Escape or the window manager: all end in finished.
  QObject::connect(box, &QDialog::finished, box, [on_close = std::move(on_close)](int) {
    if (on_close) on_close();
  });
  box->show();
}

Result<> QtShell::open_main_window(const WindowSpec& spec) {
  QUrl url(QString::fromStdString(spec.url), QUrl::StrictMode);
  if (!url.isValid() || !is_web_link(url)) return failure("the page address does not parse");
  if (window_) return failure("the main window is already open");

  if (!profile_) {
    // A named profile keeps the page's storage on disk, under the data folder.
    profile_ = new QWebEngineProfile(QStringLiteral("zelvo"));
    profile_->setPersistentStoragePath(QString::fromStdString(spec.storage_dir.string()));
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  }

  auto* window = new MainWindow(spec.label, [this] {
    save_window_state();
    exit(0);
  });
  QUrl origin;
  origin.setScheme(url.scheme());
  origin.setHost(url.host());
  origin.setPort(url.port());
  auto* page = new LocalPage(profile_, origin, window);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  window->view()->setPage(page);
  window->setWindowTitle(QString::fromStdString(spec.title));
  QIcon icon;
  for (const QImage& image : context_.icons)
    if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
  window->setWindowIcon(icon);
  // The page keeps its inner sizes; a menu bar in the window comes on top of them.
  int menu_height = 0;
#ifndef __APPLE__
  if (menu_bar_) {
    window->setMenuBar(menu_bar_);
    menu_height = menu_bar_->sizeHint().height();
  }
#endif
  window->setMinimumSize(spec.min_width, spec.min_height + menu_height);
  window->resize(spec.width, spec.height + menu_height);
  window->setWindowFlag(Qt::WindowStaysOnTopHint, spec.always_on_top);

  std::optional<WindowState> saved;
  if (window_state_file_) {
    auto states = read_window_states(*window_state_file_);
    if (auto it = states.find(spec.label); it != states.end()) saved = it->second;
  }
  if (saved) window->restore(*saved);
  window_ = window;
  page->load(url);
  window->show_as(saved);
  return {};
}

void QtShell::focus_main_window() {
  if (!window_) return;
  window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void QtShell::set_always_on_top(bool on) {
  if (!window_) return;
  Qt::WindowFlags flags = window_->windowFlags();
  flags.setFlag(Qt::WindowStaysOnTopHint, on);
  QWindow* native = window_->windowHandle();
  if (!native) {
    window_->setWindowFlags(flags);  // not created yet: nothing to re-create
    return;
  }
  // QWidget::setWindowFlags would destroy and re-create the native window: record the flag
  // on the widget without telling the window system, and hand it to the live window.
  window_->overrideWindowFlags(flags);
  native->setFlags(flags);
}

namespace {

class QtCheckItem : public CheckItem {
 public:
  explicit QtCheckItem(QAction* action) : action_(action) {}
  void set_checked(bool on) override {
    if (action_) action_->setChecked(on);
  }

 private:
  QPointer<QAction> action_;
};

// Shortcuts only where they take no key from the page's terminal: on macOS they use the
// Command key; elsewhere Ctrl+C, Ctrl+W and the like belong to the terminal.
void set_shortcut(QAction* action, QKeySequence::StandardKey key) {
#ifdef __APPLE__
  action->setShortcut(key);
#else
  (void)action;
  (void)key;
#endif
}

}  // namespace

Result<std::shared_ptr<CheckItem>> QtShell::install_menu(bool pinned, MenuHandler on_menu_event) {
  if (menu_bar_) return failure("the menu is already installed");
  // Without a parent it is the application's menu on macOS; elsewhere the main window takes it.
  menu_bar_ = new QMenuBar(nullptr);
  const QString name = QCoreApplication::applicationName();
  auto on_window = [this](auto act) {
    return [this, act] {
      if (window_) act(window_.data());
    };
  };
  auto on_page = [on_window](QWebEnginePage::WebAction action) {
    return on_window([action](MainWindow* w) { w->view()->triggerPageAction(action); });
  };

  // On macOS the platform adds Hide Others and Show All to this menu itself; Linux has neither.
  QMenu* app = menu_bar_->addMenu(name);
  QAction* about = app->addAction(QStringLiteral("About %1").arg(name), on_window([name](MainWindow* w) {
    QMessageBox::about(w, QStringLiteral("About %1").arg(name),
                       QStringLiteral("%1 %2").arg(name, QCoreApplication::applicationVersion()));
  }));
  about->setMenuRole(QAction::AboutRole);
  app->addSeparator();
  QAction* hide = app->addAction(QStringLiteral("Hide %1").arg(name), on_window([](MainWindow* w) {
#ifdef __APPLE__
    w->hide();
#else
    w->showMinimized();  // a hidden window could not be brought back from the desktop
#endif
  }));
#ifdef __APPLE__
  hide->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
#else
  (void)hide;
#endif
  app->addSeparator();
  QAction* quit = app->addAction(QStringLiteral("Quit %1").arg(name), [this] { exit(0); });
  quit->setShortcut(QKeySequence::Quit);
  quit->setMenuRole(QAction::QuitRole);

  QMenu* edit = menu_bar_->addMenu(QStringLiteral("Edit"));
  set_shortcut(edit->addAction(QStringLiteral("Undo"), on_page(QWebEnginePage::Undo)), QKeySequence::Undo);
  set_shortcut(edit->addAction(QStringLiteral("Redo"), on_page(QWebEnginePage::Redo)), QKeySequence::Redo);
  edit->addSeparator();
  set_shortcut(edit->addAction(QStringLiteral("Cut"), on_page(QWebEnginePage::Cut)), QKeySequence::Cut);
  set_shortcut(edit->addAction(QStringLiteral("Copy"), on_page(QWebEnginePage::Copy)), QKeySequence::Copy);
  set_shortcut(edit->addAction(QStringLiteral("Paste"), on_page(QWebEnginePage::Paste)), QKeySequence::Paste);
  set_shortcut(edit->addAction(QStringLiteral("Select All"), on_page(QWebEnginePage::SelectAll)),
               QKeySequence::SelectAll);

  QMenu* window = menu_bar_->addMenu(QStringLiteral("Window"));
  QAction* minimize = window->addAction(QStringLiteral("Minimize"), on_window([](MainWindow* w) { w->showMinimized(); }));
#ifdef __APPLE__
  minimize->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
#else
  (void)minimize;
#endif
  QAction* pin = window->addAction(QStringLiteral("Always on Top"));
  pin->setObjectName(QStringLiteral("pin"));
  pin->setCheckable(true);
  pin->setChecked(pinned);
  QObject::connect(pin, &QAction::triggered, pin, [on_menu_event = std::move(on_menu_event)] { on_menu_event("pin"); });
  window->addSeparator();
  set_shortcut(window->addAction(QStringLiteral("Close Window"), on_window([](MainWindow* w) { w->close(); })),
               QKeySequence::Close);
  return std::make_shared<QtCheckItem>(pin);
}

void QtShell::exit(int code) {
  std::lock_guard lock(mutex_);
  if (closed_ || exit_code_) return;
  exit_code_ = code;
  QMetaObject::invokeMethod(qApp, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

std::optional<std::filesystem::path> QtShell::app_data_dir() { return linux_app_data_dir(); }
std::optional<std::filesystem::path> QtShell::home_dir() { return linux_home_dir(); }

int QtShell::close() {
  int code;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    code = exit_code_.value_or(0);
  }
  save_window_state();
  for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
  return code;
}

void QtShell::release() {
  delete window_.data();  // the page before its profile; a menu bar in the window goes with it
  delete menu_bar_.data();
  delete profile_;
  profile_ = nullptr;
}

void QtShell::save_window_state() {
  if (state_saved_ || !window_ || !window_state_file_) return;
  state_saved_ = true;
  auto states = read_window_states(*window_state_file_);
  states[window_->label()] = window_->state();
  write_window_states(*window_state_file_, states);
}

}  // namespace zelvo
