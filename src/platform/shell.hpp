// The window shell as the core sees it: the main thread, dialogs, the main window, exit and
// the per-application folders. Back-ends: Qt (the product) and headless (tests).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zelvo {

struct WindowSpec {
  std::string label;  // "main"
  std::string url;    // carries the page token: never log it
  std::string title;
  int width = 0, height = 0;          // inner size, logical pixels
  int min_width = 0, min_height = 0;  // minimum inner size
  bool always_on_top = false;
  std::filesystem::path storage_dir;  // where the web view keeps the page's browser storage
};

// A check item of the menu: its mark can be set later. Main thread only.
class CheckItem {
 public:
  virtual ~CheckItem() = default;
  virtual void set_checked(bool on) = 0;
};

// Called on the main thread with the id of a chosen menu item that is not one of the
// platform's own (those act by themselves).
using MenuHandler = std::function<void(std::string_view id)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs `work` on the main thread later. False when the shell can no longer take work.
  virtual bool post_main(std::function<void()> work) = 0;
  // An error dialog with one OK button, shown without blocking the event loop; `on_close`
  // runs on the main thread once it is closed, by any means.
  virtual void show_error_dialog(std::string title, std::string text, std::function<void()> on_close) = 0;
  // Builds the web-view window. Main thread only.
  virtual Result<> open_main_window(const WindowSpec& spec) = 0;
  // Unminimizes, shows and focuses the main window when it exists. Main thread only.
  virtual void focus_main_window() = 0;
  // Switches always-on-top on the existing main window. Main thread only.
  virtual void set_always_on_top(bool on) = 0;
  // Builds the application menu: "Zelvo" (About, Hide, Quit and the platform's like items),
  // "Edit" (Undo, Redo, Cut, Copy, Paste, Select All) and "Window" (Minimize, the check item
  // "Always on Top" with id "pin", Close Window), and makes it the application's menu.
  // Returns the check item. Main thread only.
  virtual Result<std::shared_ptr<CheckItem>> install_menu(bool pinned, MenuHandler on_menu_event) = 0;
  // Ends the event loop with the exit code; the exit handler then runs on the main thread.
  virtual void exit(int code) = 0;

  // The per-application data folder and the home folder; either may be unavailable.
  virtual std::optional<std::filesystem::path> app_data_dir() = 0;
  virtual std::optional<std::filesystem::path> home_dir() = 0;
};

// Linux folders: $XDG_DATA_HOME (default ~/.local/share) + "/com.zelvo.desktop", and $HOME.
std::optional<std::filesystem::path> linux_home_dir();
std::optional<std::filesystem::path> linux_app_data_dir();

}  // namespace zelvo
