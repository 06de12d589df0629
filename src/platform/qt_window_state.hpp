// ".window-state.json": each window's size, position, maximized state, visibility,
// decorations and full-screen state, kept in the per-application configuration folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zelvo {

struct WindowState {
  int width = 0, height = 0;  // inner size of the normal (not maximized) window
  int x = 0, y = 0;           // frame position of the normal window
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

// $XDG_CONFIG_HOME (default ~/.config) + "/com.zelvo.desktop"; absent without a home folder.
std::optional<std::filesystem::path> app_config_dir();

// The saved windows by label; a missing or unreadable file, or an entry with a field of the
// wrong type, is left out rather than guessed at.
std::map<std::string, WindowState> read_window_states(const std::filesystem::path& file);
// Replaces the file atomically, creating its folder, off the caller's thread: the bytes are made
// here, the write is one of the state files' saves (flush_state_files waits for it). A failure is
// logged, not returned.
void write_window_states(const std::filesystem::path& file, const std::map<std::string, WindowState>& states);

}  // namespace zelvo
