// AsyncMutex: a FIFO lock that may be held across waits; lock() suspends instead of blocking.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "util/wake.hpp"

namespace zelvo {

class AsyncMutex {
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : wake(std::move(ex)) {}
    Wake wake;
    bool granted = false;  // guarded by AsyncMutex::mutex_
  };

 public:
  // Owns the lock until destroyed, reset or moved from; there is no empty one to test.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { reset(); }
    void reset() {
      if (owner_) std::exchange(owner_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits in arrival order. When the waiting coroutine is cancelled it leaves the queue (or
  // passes the lock on if it was handed over at that moment) and the lock throws
  // operation_aborted, as the wait's next operation would; so does a wait that throws before
  // it begins.
  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  bool is_locked();

 private:
  void unlock();
  // A waiter that will not take the lock: off the queue, or the lock it was handed passed on.
  void give_up(const std::shared_ptr<Waiter>& waiter);

  std::mutex mutex_;  // guards locked_ and waiters_
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace zelvo
