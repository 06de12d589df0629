// Reading and writing ".window-state.json".
#include "platform/qt_window_state.hpp"

#include <cstdlib>

#include "identity.hpp"
#include "platform/shell.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace zelvo {

// Turns window records into JSON and back, and works out the per-application configuration folder.
// Reading goes from the file's text through a parsed object to state_from_json, which takes an
// entry whole or rejects it, so one bad entry costs that window alone. Writing builds the text on
// the calling thread and hands it to save_state_file. Both directions spell out the same eight
// keys, which must stay in step: a key renamed on one side only makes each newly saved entry
// unreadable.
std::optional<std::filesystem::path> app_config_dir() {
  // A relative or empty value is passed over, as the XDG rules ask, and the home folder decides
  // instead.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    return std::filesystem::path(xdg) / APP_IDENTIFIER;
  auto home = linux_home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / APP_IDENTIFIER;
}

namespace {

std::optional<WindowState> state_from_json(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto integer = [&](const char* key, int& out) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number_integer()) return false;
    auto n = it->get<long long>();
    // Checked while still a long long, so the cast below cannot change the number: 3000000000 is
    // refused here.
    if (n < -100000 || n > 100000) return false;
    out = static_cast<int>(n);
    return true;
  };
  auto boolean = [&](const char* key, bool& out) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  WindowState s;
  if (!integer("width", s.width) || !integer("height", s.height) || !integer("x", s.x) || !integer("y", s.y) ||
      !boolean("maximized", s.maximized) || !boolean("visible", s.visible) || !boolean("decorated", s.decorated) ||
      !boolean("fullscreen", s.fullscreen))
    return std::nullopt;
  // A position may be negative, left of or above the origin, but a window needs a real size.
  if (s.width <= 0 || s.height <= 0) return std::nullopt;
  return s;
}

}  // namespace

std::map<std::string, WindowState> read_window_states(const std::filesystem::path& file) {
  std::map<std::string, WindowState> states;
  auto text = read_file(file);
  if (!text) return states;
  auto value = parse_json(*text);
  if (!value || !value->is_object()) return states;
  for (auto& [label, entry] : value->items())
    if (auto s = state_from_json(entry)) states[label] = *s;
  return states;
}

void write_window_states(const std::filesystem::path& file, const std::map<std::string, WindowState>& states) {
  ordered_json root = ordered_json::object();
  for (const auto& [label, s] : states) {
    root[label] = ordered_json{{"width", s.width},         {"height", s.height},       {"x", s.x},
                               {"y", s.y},                 {"maximized", s.maximized}, {"visible", s.visible},
                               {"decorated", s.decorated}, {"fullscreen", s.fullscreen}};
  }
  // The synced write would hold the window's thread; the exit's flush waits for it instead.
  save_state_file(file, dump_pretty(root) + "\n");
}

}  // namespace zelvo
