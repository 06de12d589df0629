// The desktop's own operations: pinning the window, the menu's events, the privacy
// panes, the browser extension's folder and the browsers' extensions pages.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zelvo {

struct AppState;
class CommandTable;

// The menu's handler: "pin" toggles the pinning; other ids are ignored. Main thread.
void on_menu_event(const std::shared_ptr<AppState>& state, std::string_view id);

// Flips the pinned flag and brings the window, the check mark, ui-state.json and the pages
// in line with it, in that order; a failed save reaches the pages as an "error" event after
// the "pin" one. Main thread only, so its runs never interleave.
void toggle_pin(const std::shared_ptr<AppState>& state);

// Opens the system's privacy pane "microphone" or "capture"; other names do nothing.
void open_privacy_pane(AppState& state, std::string_view pane);

// Writes the extension's files that differ from the built-in ones, finds the browsers and
// publishes the "extension" event. Blocking (files, xdg-settings): run it on the blocking pool.
void prepare_extension(const std::shared_ptr<AppState>& state);

// Opens the browser's extensions page on a blocking job and returns at once; a failure
// reaches the pages as an "error" event.
void open_extensions(const std::shared_ptr<AppState>& state, std::string browser);
void open_extensions_page(AppState& state, std::string_view browser);

// The page commands "pin", "open-privacy" and "open-extensions".
void register_shell_commands(CommandTable& commands);

}  // namespace zelvo
