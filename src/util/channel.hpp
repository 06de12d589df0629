// An unbounded multi-producer, single-consumer channel: sending never waits.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/wake.hpp"

namespace zelvo {

// Senders and the one receiver share a Core, kept alive by shared_ptr. A send queues its value
// under the mutex and then notifies the wake; recv takes from the front, and waits only after
// finding the queue empty with senders left. The sender count tells recv that nothing more can
// come, and receiver_alive tells send that nobody will read.
template <class T>
class Channel {
  struct Core {
    explicit Core(asio::any_io_executor ex) : wake(std::move(ex)) {}
    std::mutex mutex;  // guards queue, senders and receiver_alive
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    Wake wake;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : core_(other.core_) { add(); }
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    ~Sender() {
      // A moved-from Sender has no core and was not counted again, so it must not lower the count.
      if (!core_) return;
      bool last;
      {
        std::lock_guard lock(core_->mutex);
        last = --core_->senders == 0;
      }
      if (last) core_->wake.notify();
    }

    // False when the receiver has gone; the value is then dropped.
    bool send(T value) const {
      {
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive) return false;
        core_->queue.push_back(std::move(value));
      }
      core_->wake.notify();
      return true;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) { add(); }
    void add() {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
    std::shared_ptr<Core> core_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!core_) return;
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      core_->queue.clear();
    }

    // The next value, or nothing when every sender has gone or the wait was cancelled.
    asio::awaitable<std::optional<T>> recv() {
      for (;;) {
        {
          std::lock_guard lock(core_->mutex);
          if (!core_->queue.empty()) {
            T value = std::move(core_->queue.front());
            core_->queue.pop_front();
            co_return value;
          }
          // Tested after the queue, so values left by the last sender still come out first.
          if (core_->senders == 0) co_return std::nullopt;
        }
        // The lock's scope has ended: held across the suspension, the mutex would block every
        // send.
        if (!co_await core_->wake.wait()) co_return std::nullopt;
      }
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  // The receiver waits on `ex`.
  static std::pair<Sender, Receiver> make(asio::any_io_executor ex) {
    auto core = std::make_shared<Core>(std::move(ex));
    // Sender(core) raises the count to 1, and moving it into the pair keeps it at 1.
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace zelvo
