// The Qt back-end of the window shell: the main window with its web view, the error dialog,
// the main-thread queue and the exit.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <QPointer>

#include "platform/qt_context.hpp"
#include "platform/shell.hpp"

class QMenuBar;
class QWebEngineProfile;

namespace zelvo {

class MainWindow;

// The text with the page token, wherever it appears, blanked out: for anything the web
// engine or Qt says that reaches the log.
std::string without_token(std::string text);

class QtShell : public Shell {
 public:
  // `window_state_file` absent: window state is neither restored nor saved.
  QtShell(const AppContext& context, std::optional<std::filesystem::path> window_state_file);
  ~QtShell() override;

  bool post_main(std::function<void()> work) override;
  void show_error_dialog(std::string title, std::string text, std::function<void()> on_close) override;
  Result<> open_main_window(const WindowSpec& spec) override;
  void focus_main_window() override;
  void set_always_on_top(bool on) override;
  Result<std::shared_ptr<CheckItem>> install_menu(bool pinned, MenuHandler on_menu_event) override;
  void exit(int code) override;
  std::optional<std::filesystem::path> app_data_dir() override;
  std::optional<std::filesystem::path> home_dir() override;

  // After the event loop has ended, main thread: takes no more work, saves the window's
  // state and hides it. Returns the exit code asked for (0 when none was).
  int close();
  // Destroys the window and its web profile, so the page's storage is written out.
  void release();

 private:
  void save_window_state();

  const AppContext& context_;
  std::optional<std::filesystem::path> window_state_file_;
  QPointer<MainWindow> window_;
  QWebEngineProfile* profile_ = nullptr;
  QPointer<QMenuBar> menu_bar_;  // the window owns it once it is in the window
  bool state_saved_ = false;

  std::mutex mutex_;  // guards exit_code_, closed_
  std::optional<int> exit_code_;
  bool closed_ = false;
};

}  // namespace zelvo
