// The debounce slot: one run per burst, and a run that began is never cut short.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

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
