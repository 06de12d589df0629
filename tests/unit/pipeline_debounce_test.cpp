// The debounce slot: one run per burst, and a run that began is never cut short.
#include <gtest/gtest.h>

#include <atomic>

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
  void run_for(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }
};

}  // namespace

TEST_F(DebounceTest, BurstOfRestartsRunsOnceAfterTheLast) {
  auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    slot.restart(io.get_executor(), 60ms, work());
    run_for(20ms);
  }
  EXPECT_EQ(started, 0);
  run_for(100ms);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(finished, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - first, 100ms);
}

TEST_F(DebounceTest, CancelStopsAWaitingRunButNotOneThatBegan) {
  slot.restart(io.get_executor(), 30ms, work());
  slot.cancel();
  run_for(80ms);
  EXPECT_EQ(started, 0);

  slot.restart(io.get_executor(), 10ms, work(60ms));
  run_for(30ms);
  ASSERT_EQ(started, 1);
  slot.cancel();
  slot.restart(io.get_executor(), 500ms, work());  // a newer final cancels it too: no effect now
  run_for(80ms);
  EXPECT_EQ(finished, 1);
}
