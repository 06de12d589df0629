// Shared by the assistant's tests: a runtime, an AppState with its Assistant, and the events
// the assistant sends, collected for the test to wait on.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app.hpp"
#include "platform/headless_shell.hpp"
#include "util/runtime.hpp"
#include "temp_folder.hpp"

namespace zelvo::testing {

// The sessions folder is fixed at first use, so every test of this binary shares one HOME.
inline const std::filesystem::path& test_home() {
  static const std::filesystem::path home = [] {
    std::filesystem::path dir = temp_folder("zelvo-unit-home-");
    ::setenv("HOME", dir.c_str(), 1);
    std::filesystem::create_directories(dir / ".claude/sessions");
    return dir;
  }();
  return home;
}

inline std::filesystem::path sessions_dir() { return test_home() / ".claude/sessions"; }

// From the build, not __FILE__: a compiler cache with a base folder makes __FILE__ relative,
// and the stand-in runs with another working folder. Defined in one generated file, so that no
// test source depends on where the tree is.
extern const char* const zelvo_source_dir;
inline std::filesystem::path source_dir() { return zelvo_source_dir; }

struct AssistantFixture {
  Runtime runtime{3};
  HeadlessShell shell;
  std::filesystem::path root = temp_folder();
  std::shared_ptr<AppState> state;
  std::shared_ptr<Assistant> assistant;

  std::mutex mutex;  // guards received
  std::condition_variable arrived;
  std::deque<AssistantEvent> received;

  explicit AssistantFixture(std::string address = "uds:/tmp/zelvo-unit-none.sock") {
    test_home();
    auto [sender, receiver] = AssistantEvents::make(runtime.executor());
    // Tasks still pending when the runtime is torn down drop their Assistant after the
    // channel's service is gone; a last sender that never goes away keeps that quiet. It stays
    // reachable from a static, so the leak check at exit does not count it.
    static auto* kept = new std::vector<std::unique_ptr<AssistantEvents::Sender>>;
    kept->push_back(std::make_unique<AssistantEvents::Sender>(sender));
    state = std::make_shared<AppState>(shell, runtime, root / "data", root / "ext", false);
    assistant = std::make_shared<Assistant>(std::move(address), root / "data/workspace", std::move(sender),
                                            runtime.executor(), runtime.blocking());
    state->assistant = assistant;
    boost::asio::co_spawn(runtime.executor(), collect(std::move(receiver)), boost::asio::detached);
  }

  ~AssistantFixture() {
    shutdown_assistant(*assistant);
    runtime.stop();
    std::error_code ignored;  // a fixture's clean-up never throws
    std::filesystem::remove_all(root, ignored);
  }

  boost::asio::awaitable<void> collect(AssistantEvents::Receiver receiver) {
    while (auto event = co_await receiver.recv()) {
      std::lock_guard lock(mutex);
      received.push_back(std::move(*event));
      arrived.notify_all();
    }
  }

  // The next event, or none within the time.
  std::optional<AssistantEvent> next(std::chrono::milliseconds within = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, within, [&] { return !received.empty(); })) return std::nullopt;
    auto event = std::move(received.front());
    received.pop_front();
    return event;
  }

  // Events up to and including the first that matches; none when it does not come in time.
  std::optional<AssistantEvent> until(const std::function<bool(const AssistantEvent&)>& match,
                                      std::chrono::milliseconds within = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto event = next(left);
      if (!event) return std::nullopt;
      if (match(*event)) return event;
    }
  }

  std::size_t pending_count() {
    return assistant->state.with([](AssistantState& s) { return s.pending.size(); });
  }
};

inline bool is_status(const AssistantEvent& e, std::string_view state) {
  auto* s = std::get_if<AssistantEvent::Status>(&e.value);
  return s && s->state == state;
}

}  // namespace zelvo::testing
