// AsyncMutex: a FIFO lock held across waits.
#include "util/async_mutex.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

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
  bool woken = co_await waiter->wake.wait();
  std::lock_guard lock(mutex_);
  if (waiter->granted) {
    if (woken) co_return Guard(this);
    // Cancelled just as the lock was handed over: pass it on instead of keeping it.
    if (waiters_.empty()) {
      locked_ = false;
    } else {
      auto next = waiters_.front();
      waiters_.pop_front();
      next->granted = true;
      next->wake.notify();
    }
  } else {
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
  }
  throw boost::system::system_error(asio::error::operation_aborted);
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
