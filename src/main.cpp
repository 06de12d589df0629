// zelvo: the desktop application. Qt runs the window on the main thread, the runtime runs
// the application on its workers; this file only wires the two together.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <QApplication>
#include <QIcon>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPixmap>
#include <QQuickWindow>
#include <QTimer>
#include <boost/asio/signal_set.hpp>

#include "app.hpp"
#include "identity.hpp"
#include "platform/graphics.hpp"
#include "platform/qt_context.hpp"
#include "platform/qt_shell.hpp"
#include "platform/qt_single_instance.hpp"
#include "platform/qt_window_state.hpp"
#include "update/bundle.hpp"
#include "update/watcher.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

using namespace zelvo;

namespace {

constexpr int kContextFailed = 101;
bool building_app = false;  // main thread: QApplication is being constructed

// Qt's own messages go through the log like every other line, without the page token.
void log_qt_message(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  if (type == QtFatalMsg && building_app) {
    // Qt's own text ends "Reinstalling the application may fix this problem", which it won't.
    if (message.contains(u"platform plugin")) {
      const char* display = std::getenv("DISPLAY");
      log_line(std::string("can't open a window: no display found (") +
               (display && *display ? std::string("DISPLAY=") + display + " does not answer" : "DISPLAY is not set") +
               "). Zelvo needs a desktop session; on a machine without one, see \"Running without a display\" "
               "in README.md.");
    } else {
      log_line("error while building Zelvo: " + message.toStdString());
    }
    std::_Exit(1);
  }
  log_line(without_token("qt: " + message.toStdString()));
}

// Built on a thread of its own with an 8 MiB stack, whatever the main thread's limit is.
AppContext build_context() {
  std::optional<Result<AppContext>> result;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* out) -> void* {
        static_cast<std::optional<Result<AppContext>>*>(out)->emplace(build_app_context());
        return nullptr;
      },
      &result);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    log_line(std::string("can't start the thread that builds the application context: ") + std::strerror(rc));
    std::_Exit(1);
  }
  pthread_join(thread, nullptr);
  if (!*result) {
    log_line("can't build the application context: " + result->error().detail());
    std::_Exit(kContextFailed);
  }
  return std::move(**result);
}

// The web engine's sandbox refuses to start as root and leaves a black window behind.
bool sandbox_can_start() {
  if (::geteuid() != 0) return true;
  const char* off = std::getenv("QTWEBENGINE_DISABLE_SANDBOX");
  const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  return (off && *off && std::strcmp(off, "0") != 0) || (flags && std::strstr(flags, "--no-sandbox"));
}

// Without a GPU the web view's OpenGL drawing runs on the CPU at full frame rate; Qt Quick's
// software scene graph costs a fraction of that. Must run before any window exists.
void choose_scene_graph() {
  if (std::getenv("QT_QUICK_BACKEND")) return;  // the user's choice
  std::string renderer;
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext context;
  if (context.create() && context.makeCurrent(&surface)) {
    if (auto* text = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER))) renderer = text;
    context.doneCurrent();
  }
  if (!is_software_renderer(renderer)) return;
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  log_line("window: no GPU (OpenGL renderer: " + (renderer.empty() ? std::string("none") : renderer) +
           "), drawing with the software scene graph");
}

// Only without ZELVO_PORT: a second launch shows the running copy's window and ends, or,
// during that copy's quit, waits for it to end and starts as the first. Returns the lock to
// keep, or ends the process.
std::unique_ptr<SingleInstance> claim_single_instance() {
  if (std::getenv("ZELVO_PORT")) return nullptr;
  auto folder = app_config_dir();
  if (!folder) {
    log_line("single instance: no home folder, running without");
    return nullptr;
  }
  auto claimed = SingleInstance::claim(*folder);
  if (!claimed) {
    log_line("single instance: " + claimed.error().detail() + ", running without");
    return nullptr;
  }
  if (!*claimed) std::_Exit(0);
  return std::move(**claimed);
}

}  // namespace

int main(int argc, char** argv) {
  watch_start_if_asked(argc, argv);  // update seam: a watcher of an update's restart never returns
  if (answer_version_query(argc, argv)) return 0;
  std::signal(SIGPIPE, SIG_IGN);
  qInstallMessageHandler(log_qt_message);

  AppContext context = build_context();

  // Past "--version", the command line is not read: Qt and the web engine get the program's name alone.
  static int qt_argc = 1;
  static char name[] = "zelvo";
  static char* qt_argv[] = {name, nullptr};
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QCoreApplication::setApplicationName(QString::fromUtf8(APP_NAME));
  QCoreApplication::setApplicationVersion(QString::fromUtf8(APP_VERSION));
  QGuiApplication::setDesktopFileName(QString::fromUtf8(APP_IDENTIFIER));
  building_app = true;
  auto app = std::make_unique<QApplication>(qt_argc, qt_argv);
  building_app = false;
  if (!sandbox_can_start()) {
    log_line("can't start as root: the web engine's sandbox does not run as root. Only on a test machine, "
             "start Zelvo with QTWEBENGINE_DISABLE_SANDBOX=1 in front (never for a user's own session).");
    std::_Exit(1);
  }
  choose_scene_graph();
  // After the display is known to work, so a start that fails before it leaves no lock behind.
  std::unique_ptr<SingleInstance> instance = claim_single_instance();
  // Only our exit ends the loop: the port dialog may be the last window, and closing it
  // must still end with code 1, not Qt's own 0.
  app->setQuitOnLastWindowClosed(false);
  app->setWindowIcon(QIcon(QPixmap::fromImage(context.window_icon)));

  auto config_dir = app_config_dir();
  QtShell shell(context, config_dir ? std::optional(*config_dir / ".window-state.json") : std::nullopt);
  if (instance) {
    if (auto ok = instance->listen([&shell] { shell.focus_main_window(); }); !ok)
      log_line("single instance: can't answer later launches: " + ok.error().detail());
  }

  Runtime runtime;
  boost::asio::signal_set stop_signals(runtime.io(), SIGTERM, SIGINT);
  stop_signals.async_wait([&shell](const boost::system::error_code& ec, int) {
    if (!ec) shell.exit(0);
  });

  std::shared_ptr<AppState> state;
  bool port_in_use = false;
  QTimer::singleShot(0, app.get(), [&] {
    state = run_setup_hook(shell, runtime);
    port_in_use = !state;  // a failed hook has already asked for code 1 as well
  });
  app->exec();
  if (instance) instance->stop_answering();  // the loop that answered has ended

  int code = shell.close();
  if (port_in_use) code = 1;  // however the loop ended, the port dialog means code 1
  on_exit(state);
  stop_signals.cancel();
  runtime.stop();
  shell.release();
  state.reset();
  instance.reset();
  app.reset();  // shuts the web engine down, writing the page's storage out
  restart_if_requested();  // after an installed update: the new executable takes over
  std::_Exit(code);
}
