// The list of running tasks: cancelling them all, and waiting for them a bounded time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/awaitable.hpp"
#include "util/runtime.hpp"
#include "util/scope_exit.hpp"
#include "util/task.hpp"

using namespace zelvo;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

namespace {

// Waits on a timer that would run for an hour; counts the waits that ended.
asio::awaitable<void> wait_long(std::shared_ptr<std::atomic<int>> ended) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, std::chrono::hours(1));
  ScopeExit count([ended] { ++*ended; });
  co_await timer.async_wait(use_tuple);
  // A cancelled task's next wait ends it.
  co_await timer.async_wait(use_tuple);
}

// Two waits side by side, as the socket sessions hold theirs.
asio::awaitable<void> wait_long_twice(std::shared_ptr<std::atomic<int>> ended) {
  co_await (wait_long(ended) || wait_long(ended));
}

// Deaf to cancellation, as a wait on a blocking job is: ends only when its timer is cancelled.
asio::awaitable<void> wait_deaf(std::shared_ptr<asio::steady_timer> timer) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await timer->async_wait(use_tuple);
}

asio::awaitable<void> wait_briefly(std::chrono::microseconds how_long) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, how_long);
  co_await timer.async_wait(use_tuple);
}

}  // namespace

TEST(TaskSet, CancellingEndsEveryTaskAndOnesStartedLater) {
  Runtime runtime(2);
  TaskSet tasks;
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto shared = asio::make_strand(runtime.executor());
  for (int i = 0; i < 20; ++i) spawn_task(tasks, runtime.executor(), "waiting", wait_long(ended));
  for (int i = 0; i < 5; ++i) spawn_task(tasks, shared, "on one strand", wait_long_twice(ended));
  EXPECT_EQ(tasks.size(), 25u);
  EXPECT_FALSE(tasks.wait_until_none(std::chrono::steady_clock::now() + 50ms));

  auto start = std::chrono::steady_clock::now();
  tasks.cancel_all();
  ASSERT_TRUE(tasks.wait_until_none(start + 2s)) << tasks.size() << " left";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(ended->load(), 20 + 5 * 2);

  // The exit has begun: a task started now is cancelled as it starts.
  spawn_task(tasks, runtime.executor(), "late", wait_long(ended));
  ASSERT_TRUE(tasks.wait_until_none(std::chrono::steady_clock::now() + 2s));
  EXPECT_EQ(ended->load(), 20 + 5 * 2 + 1);
}

TEST(TaskSet, TheWaitEndsAtItsDeadlineWhileATaskIgnoresTheCancellation) {
  Runtime runtime(2);
  TaskSet tasks;
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto deaf = std::make_shared<asio::steady_timer>(asio::make_strand(runtime.executor()), std::chrono::hours(1));
  spawn_task(tasks, deaf->get_executor(), "deaf", wait_deaf(deaf));
  spawn_task(tasks, runtime.executor(), "waiting", wait_long(ended));

  auto start = std::chrono::steady_clock::now();
  tasks.cancel_all();
  EXPECT_FALSE(tasks.wait_until_none(start + 300ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(ended->load(), 1);
  EXPECT_EQ(tasks.names(), std::vector<std::string>{"deaf"});

  asio::post(deaf->get_executor(), [deaf] { deaf->cancel(); });
  EXPECT_TRUE(tasks.wait_until_none(std::chrono::steady_clock::now() + 2s));
}

// The cancellation meets tasks as they end, and tasks that end before it: each is either
// cancelled while it runs or left alone once done, never emitted into after its end (the
// sanitizers' run shows the second).
TEST(TaskSet, CancellingAsTasksEndIsSafe) {
  for (int round = 0; round < 100; ++round) {
    Runtime runtime(3);
    TaskSet tasks;
    for (int i = 0; i < 20; ++i)
      spawn_task(tasks, runtime.executor(), "brief", wait_briefly(std::chrono::microseconds(50 * (i % 8))));
    if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 7)));
    tasks.cancel_all();
    ASSERT_TRUE(tasks.wait_until_none(std::chrono::steady_clock::now() + 2s)) << "round " << round;
  }
}
