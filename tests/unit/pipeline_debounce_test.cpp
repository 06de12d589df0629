// The debounce slot: one run per burst, and a run that began is never cut short.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pipeline/debounce.hpp"

using namespace zelvo;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

struct DebounceTest : ::testing::Test {
  asio::io_context io;
  DebounceSlot slot;
  std::atomic<int> started{0}, finished{0};

  DebounceSlot::Work work(std::chrono::milliseconds takes = 0ms) {
    return [this, takes]() -> asio::awaitable<void> {
      ++started;
      asio::steady_timer t(io, takes);
      co_await t.async_wait(asio::use_awaitable);
      ++finished;
    };
  }
  // Runs for a while: long enough for what must happen meanwhile not to.
  void run_for(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }
  // Runs until the condition holds, however slow the machine.
  void run_until(const std::function<bool()>& done) {
    io.restart();
    while (!done() && io.run_one()) {
    }
  }
};

// Hands work to an io_context, first running a hook on the calling thread: a restart that
// spawns on it can be held at that point while another restart runs.
struct HookedExecutor {
  asio::io_context::executor_type inner;
  std::function<void()>* hook;

  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner.context(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  HookedExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F f) const {
    if (*hook) (*hook)();
    asio::post(inner, std::move(f));
  }
  bool operator==(const HookedExecutor& other) const noexcept {
    return inner == other.inner && hook == other.hook;
  }
};

}  // namespace

TEST_F(DebounceTest, BurstOfRestartsRunsOnceAfterTheLast) {
  std::chrono::steady_clock::time_point last;
  for (int i = 0; i < 3; ++i) {
    last = std::chrono::steady_clock::now();
    slot.restart(io.get_executor(), 300ms, work());
    run_for(20ms);
  }
  EXPECT_EQ(started, 0);
  run_until([&] { return finished == 1; });
  EXPECT_GE(std::chrono::steady_clock::now() - last, 300ms);
  run_for(50ms);
  EXPECT_EQ(started, 1);
}

TEST_F(DebounceTest, CancelStopsAWaitingRunButNotOneThatBegan) {
  slot.restart(io.get_executor(), 30ms, work());
  slot.cancel();
  run_for(80ms);
  EXPECT_EQ(started, 0);

  slot.restart(io.get_executor(), 10ms, work(60ms));
  run_until([&] { return started == 1; });
  slot.cancel();
  slot.restart(io.get_executor(), 500ms, work());  // a newer final cancels it too: no effect now
  run_until([&] { return finished == 1; });
  EXPECT_EQ(started, 1);
}

// Two connections restart at once: the first is held inside its restart while the second
// runs whole. The one kept must be the second, timed from its own start.
TEST_F(DebounceTest, TwoRestartsAtOnceRunOnceAfterTheLater) {
  std::promise<void> held, second_done;
  auto second_finished = second_done.get_future();
  std::atomic<bool> armed{true};
  std::function<void()> hook = [&] {
    if (!armed.exchange(false)) return;
    held.set_value();
    second_finished.wait_for(5s);
  };
  std::mutex ran_mutex;
  std::vector<int> ran;
  std::chrono::steady_clock::time_point ran_at;
  auto mark = [&](int which) -> DebounceSlot::Work {
    return [&, which]() -> asio::awaitable<void> {
      std::lock_guard lock(ran_mutex);
      ran.push_back(which);
      ran_at = std::chrono::steady_clock::now();
      co_return;
    };
  };
  auto first_held = held.get_future();
  const asio::any_io_executor hooked(HookedExecutor{io.get_executor(), &hook});
  std::thread first([&] { slot.restart(hooked, 200ms, mark(1)); });
  ASSERT_EQ(first_held.wait_for(5s), std::future_status::ready);
  const auto second_start = std::chrono::steady_clock::now();
  slot.restart(io.get_executor(), 200ms, mark(2));
  second_done.set_value();
  first.join();

  run_until([&] {
    std::lock_guard lock(ran_mutex);
    return !ran.empty();
  });
  run_for(300ms);
  std::lock_guard lock(ran_mutex);
  EXPECT_EQ(ran, std::vector<int>{2});
  EXPECT_GE(ran_at - second_start, 200ms);
}
