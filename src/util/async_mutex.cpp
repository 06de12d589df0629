// AsyncMutex: a FIFO lock held across waits.
#include "util/async_mutex.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "util/scope_exit.hpp"

namespace zelvo {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    waiters_.push_back(waiter);
  }
  bool woken = false;
  {
    // Every way out but the lock leaves the queue: a wait cancelled while it waits, and one
    // that throws before it begins, as a wait does when its cancellation is already set.
    ScopeExit leave([&] {
      if (!woken) give_up(waiter);
    });
    woken = co_await waiter->wake.wait();
  }
  if (woken) co_return Guard(this);
  throw boost::system::system_error(asio::error::operation_aborted);
}

void AsyncMutex::give_up(const std::shared_ptr<Waiter>& waiter) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (!waiter->granted) {
      waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
      return;
    }
    // Handed the lock just as it gave up: passed on instead of kept.
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
  }
  next->wake.notify();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() {
  std::lock_guard lock(mutex_);
  return locked_;
}

void AsyncMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;  // ownership moves straight to the next waiter
  }
  next->wake.notify();
}

}  // namespace zelvo
