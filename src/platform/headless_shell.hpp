// The window-less shell of zelvo-headless: a main-thread work queue and no window.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/shell.hpp"

namespace zelvo {

class HeadlessShell : public Shell {
 public:
  bool post_main(std::function<void()> work) override;
  // Logs the dialog's title and text, then closes it at once.
  void show_error_dialog(std::string title, std::string text, std::function<void()> on_close) override;
  // Hands the page address to the parent through ZELVO_URL_FD, never through a log.
  Result<> open_main_window(const WindowSpec& spec) override;
  void focus_main_window() override {}
  void set_always_on_top(bool on) override {}
  // No menu to show: a check item that marks nothing.
  Result<std::shared_ptr<CheckItem>> install_menu(bool pinned, MenuHandler on_menu_event) override;
  void exit(int code) override;
  std::optional<std::filesystem::path> app_data_dir() override;
  std::optional<std::filesystem::path> home_dir() override;

  // Runs posted work on the calling thread until exit(); returns the exit code.
  int run();

 private:
  std::mutex mutex_;  // guards queue_, exit_code_
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
};

}  // namespace zelvo
