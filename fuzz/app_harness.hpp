// The application's shared state as the set-up hook builds it, on a runtime the target runs
// itself, with what would leave the process replaced at the edge: the system's services
// record their calls, the shell runs main-thread work when told, the state files live in a
// folder in memory, the update component has no server, and no Claude Code is set up, so
// nothing is launched or messaged.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "fuzz.hpp"
#include "util/files.hpp"
#include "util/runtime.hpp"

namespace fuzzing {

struct RecordingServices : zelvo::Services {
  std::vector<std::string> links, panes, extension_pages;

  zelvo::Result<> open_link(std::string_view url) override {
    links.emplace_back(url);
    return {};
  }
  bool browser_installed(const zelvo::BrowserInfo&) override { return true; }
  const zelvo::BrowserInfo* default_browser() override { return nullptr; }
  zelvo::Result<> open_extensions_page(const zelvo::BrowserInfo& browser) override {
    extension_pages.emplace_back(browser.id);
    return {};
  }
  void open_privacy_pane(std::string_view anchor) override { panes.emplace_back(anchor); }
  std::optional<double> idle_seconds() override { return std::nullopt; }
};

class QueueShell : public zelvo::Shell {
 public:
  bool post_main(std::function<void()> work) override {
    queue_.push_back(std::move(work));
    return true;
  }
  void show_error_dialog(std::string, std::string, std::function<void()> on_close) override { on_close(); }
  zelvo::Result<> open_main_window(const zelvo::WindowSpec&) override { return {}; }
  void focus_main_window() override {}
  void set_always_on_top(bool on) override { on_top = on; }
  zelvo::Result<std::shared_ptr<zelvo::CheckItem>> install_menu(bool, zelvo::MenuHandler) override {
    return zelvo::failure("no menu here");
  }
  void exit(int code) override { exit_code = code; }
  std::optional<std::filesystem::path> app_data_dir() override { return std::nullopt; }
  std::optional<std::filesystem::path> home_dir() override { return std::nullopt; }

  // Runs the main thread's queue; true when something ran.
  bool run_main() {
    bool ran = !queue_.empty();
    while (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.pop_front();
      work();
    }
    return ran;
  }

  bool on_top = false;
  std::optional<int> exit_code;

 private:
  std::deque<std::function<void()>> queue_;
};

class App {
 public:
  explicit App(std::string_view name) : data_(scratch_folder(name)) {}

  // A state as the hook leaves it on a first start, over an empty data folder.
  void reset() {
    settle_all();
    if (state) drain_events();
    events_.reset();
    state.reset();
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator(data_, ec)) std::filesystem::remove_all(entry.path(), ec);
    services = std::make_shared<RecordingServices>();

    auto [sender, receiver] = zelvo::AssistantEvents::make(runtime_.executor());
    assistant_events_.emplace(std::move(receiver));
    state = std::make_shared<zelvo::AppState>(shell, runtime_, data_, data_ / "Zelvo", false);
    state->assistant = std::make_shared<zelvo::Assistant>("uds:/nonexistent/zelvo-fuzz.sock", data_ / "workspace",
                                                          std::move(sender), runtime_.executor(), runtime_.blocking());
    state->update = zelvo::new_update_state(shell, data_, zelvo::UpdaterSettings{});
    state->audio = zelvo::make_audio_state(data_);
    state->services = services;
    state->timings.debounce = std::chrono::milliseconds(0);
    zelvo::register_commands(state->commands);
    events_.emplace(state->hub.subscribe(runtime_.executor()).receiver);
    // A first start queues the save of the running version: on the disk before any command.
    zelvo::flush_state_files(std::chrono::seconds(10));
  }

  // Runs the loop and the main thread's queue until neither has work left.
  // A state file's save runs on the saves' own threads and resumes its caller on the loop.
  void settle_all() {
    do {
      settle(runtime_.io());
      zelvo::flush_state_files(std::chrono::seconds(10));
    } while (runtime_.io().poll() > 0 || shell.run_main());
  }

  // Texts published since the last call, parsed.
  std::vector<zelvo::json> drain_events() {
    std::vector<zelvo::json> out;
    while (auto item = events_->try_recv()) {
      auto value = zelvo::parse_json(*item->value);
      FUZZ_CHECK(value.has_value());
      out.push_back(std::move(*value));
    }
    // The answer loop is not running here: what the assistant sends is dropped.
    return out;
  }

  std::optional<std::string> file(std::string_view name) const {
    auto text = zelvo::read_file(data_ / name);
    return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
  }
  const std::filesystem::path& data_dir() const { return data_; }
  zelvo::Runtime& runtime() { return runtime_; }

  QueueShell shell;
  std::shared_ptr<RecordingServices> services;
  std::shared_ptr<zelvo::AppState> state;

 private:
  std::filesystem::path data_;
  zelvo::Runtime runtime_{zelvo::Runtime::CallerDriven{}};
  std::optional<zelvo::Broadcast<zelvo::EventText>::Receiver> events_;
  std::optional<zelvo::AssistantEvents::Receiver> assistant_events_;
};

}  // namespace fuzzing
