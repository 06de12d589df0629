// The desktop's own operations.
#include "desktop.hpp"

#include <array>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "app.hpp"
#include "embedded.hpp"
#include "platform/services.hpp"
#include "save_report.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zelvo {

namespace asio = boost::asio;

namespace {

// The extension's files, in the order they are written.
constexpr std::array<std::string_view, 7> kExtensionFiles{
    "manifest.json",     "background.js",     "content.js",         "icons/icon-16.png",
    "icons/icon-32.png", "icons/icon-48.png", "icons/icon-128.png",
};

struct PrivacyPane {
  std::string_view name;
  std::string_view anchor;
};
constexpr std::array<PrivacyPane, 2> kPrivacyPanes{{
    {"microphone", "Privacy_Microphone"},
    {"capture", "Privacy_ScreenCapture"},
}};

std::string_view built_in(std::string_view path) {
  for (const auto& file : embedded::extension_files())
    if (file.path == path) return file.data;
  return {};
}

// Rewrites only what differs, each file whole through a rename, so the browser never reads
// half a manifest. The first failure stops the writing.
void write_extension_files(const std::filesystem::path& folder) {
  for (std::string_view relative : kExtensionFiles) {
    auto path = folder / relative;
    std::string_view bytes = built_in(relative);
    if (auto on_disk = read_file(path); on_disk && *on_disk == bytes) continue;
    auto written = create_folders(path.parent_path());
    if (written) written = write_file_atomic(path, bytes);
    if (!written) {
      log_line(fmt::format("can't write the extension: {}", written.error().message()));
      return;
    }
  }
}

}  // namespace

void on_menu_event(const std::shared_ptr<AppState>& state, std::string_view id) {
  if (id == "pin") toggle_pin(state);
}

void toggle_pin(const std::shared_ptr<AppState>& state) {
  bool on = !state->pinned.load();
  state->pinned.store(on);
  state->shell.set_always_on_top(on);
  // The lock only to read the item: its mark is set outside it.
  auto item = state->pin_item.copy();
  if (item) item->set_checked(on);
  // Off the window's thread, which must not wait for the disk; asked here, so the saves and the
  // events keep the order of the toggles. The pages hear of the pin once the write is over; the
  // window has it either way, so a failed save is told as a pin for this run only.
  auto path = state->data_dir / "ui-state.json";
  save_state_file(path, on ? R"({"pinned":true})" : R"({"pinned":false})",
                  [weak = std::weak_ptr(state), path, on](const Result<>& written) {
                    auto state = weak.lock();
                    if (!state) {  // the run is over: nobody to tell but the log
                      if (!written) log_failed_save(path, written.error());
                      return;
                    }
                    state->hub.publish({{"type", "pin"}, {"on", on}});
                    (void)saved_or_reported(
                        state->hub, path, written,
                        on ? "The window stays pinned until Zelvo quits, but this won't be remembered."
                           : "The window stays unpinned until Zelvo quits, but this won't be remembered.");
                  });
}

void open_privacy_pane(AppState& state, std::string_view pane) {
  for (const auto& p : kPrivacyPanes)
    if (p.name == pane) state.services->open_privacy_pane(p.anchor);
}

void prepare_extension(const std::shared_ptr<AppState>& state) {
  write_extension_files(state->extension_dir);

  Services& services = *state->services;
  json browsers = json::array();
  const BrowserInfo* first_installed = nullptr;
  const BrowserInfo* preferred = nullptr;
  const BrowserInfo* system_default = services.default_browser();
  for (const BrowserInfo& b : BROWSERS) {
    if (!services.browser_installed(b)) continue;
    browsers.push_back({{"id", b.id}, {"name", b.app}, {"page", b.page}});
    if (!first_installed) first_installed = &b;
    if (&b == system_default) preferred = &b;
  }
  if (!preferred) preferred = first_installed;

  json event{{"type", "extension"}, {"browsers", std::move(browsers)}};
  event["preferred"] = preferred ? json(preferred->id) : json(nullptr);
  const std::string& dir = state->extension_dir.native();
  if (is_valid_utf8(dir))
    event["dir"] = dir;
  else
    log_line(fmt::format("the extension folder's name is not UTF-8 text, so the page can't show it: {}",
                         dump_compact(json(dir))));
  state->hub.publish(std::move(event));
}

void open_extensions(const std::shared_ptr<AppState>& state, std::string browser) {
  asio::post(state->blocking(), [state, browser = std::move(browser)] { open_extensions_page(*state, browser); });
}

void open_extensions_page(AppState& state, std::string_view browser) {
  const BrowserInfo* row = find_browser(browser);
  auto opened = row ? state.services->open_extensions_page(*row) : failure(fmt::format("unknown browser {}", browser));
  if (!opened) state.hub.publish({{"type", "error"}, {"message", opened.error().message()}});
}

void register_shell_commands(CommandTable& commands) {
  commands.add("pin", [](std::shared_ptr<AppState> state, const json&) -> asio::awaitable<void> {
    // On the main thread, one run after another with the menu's.
    state->shell.post_main([state] { toggle_pin(state); });
    co_return;
  });
  commands.add("open-privacy", [](std::shared_ptr<AppState> state, const json& command) -> asio::awaitable<void> {
    open_privacy_pane(*state, string_field(command, "pane"));
    co_return;
  });
  commands.add("open-extensions", [](std::shared_ptr<AppState> state, const json& command) -> asio::awaitable<void> {
    open_extensions(state, string_field(command, "browser"));
    co_return;
  });
}

}  // namespace zelvo
