// Broadcast<T>: every receiver sees every value sent after it subscribed, in order; a receiver
// that falls more than `capacity` values behind loses the oldest and is told how many.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/wake.hpp"

namespace zelvo {

template <class T>
class Broadcast {
  struct Slot {
    explicit Slot(asio::any_io_executor ex) : wake(std::move(ex)) {}
    std::deque<T> queue;
    std::uint64_t skipped = 0;
    bool closed = false;
    Wake wake;
  };

  struct Core {
    std::mutex mutex;  // guards receivers, closed and every slot's queue, skipped and closed
    std::vector<std::shared_ptr<Slot>> receivers;  // each leaves as its Receiver goes
    bool closed = false;
    std::size_t capacity;
  };

 public:
  struct Item {
    T value;
    std::uint64_t skipped;  // values lost just before this one
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        leave();
        core_ = std::move(other.core_);
        slot_ = std::move(other.slot_);
      }
      return *this;
    }
    // A receiver that goes is forgotten at once: a broadcast that sends nothing for a while
    // must not keep one entry for every receiver that ever came.
    ~Receiver() { leave(); }

    // The next value, or nothing once the broadcast is closed or the wait was cancelled.
    asio::awaitable<std::optional<Item>> recv() {
      for (;;) {
        if (auto item = try_recv()) co_return item;
        if (is_closed()) co_return std::nullopt;
        if (!co_await slot_->wake.wait()) co_return std::nullopt;
      }
    }

    std::optional<Item> try_recv() {
      std::lock_guard lock(core_->mutex);
      if (slot_->queue.empty()) return std::nullopt;
      Item item{std::move(slot_->queue.front()), slot_->skipped};
      slot_->queue.pop_front();
      slot_->skipped = 0;
      return item;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Core> core, std::shared_ptr<Slot> slot)
        : core_(std::move(core)), slot_(std::move(slot)) {}
    bool is_closed() {
      std::lock_guard lock(core_->mutex);
      return slot_->closed && slot_->queue.empty();
    }
    void leave() {
      if (!slot_) return;
      std::lock_guard lock(core_->mutex);
      std::erase(core_->receivers, slot_);
    }
    std::shared_ptr<Core> core_;
    std::shared_ptr<Slot> slot_;
  };

  explicit Broadcast(std::size_t capacity = 1024) : core_(std::make_shared<Core>()) {
    core_->capacity = capacity;
  }

  // Never blocks; with no receiver the value is dropped. Safe to call under a caller's lock:
  // only the broadcast's own lock is taken, and waiters are woken after it is released.
  void send(const T& value) {
    std::vector<std::shared_ptr<Slot>> awake;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed) return;
      for (auto& slot : core_->receivers) {
        slot->queue.push_back(value);
        if (slot->queue.size() > core_->capacity) {
          slot->queue.pop_front();
          ++slot->skipped;
        }
        awake.push_back(slot);
      }
    }
    for (auto& slot : awake) slot->wake.notify();
  }

  // Registers a receiver that sees every value sent from now on. The executor is the one
  // the receiver waits on.
  Receiver subscribe(asio::any_io_executor ex) {
    auto slot = std::make_shared<Slot>(std::move(ex));
    std::lock_guard lock(core_->mutex);
    slot->closed = core_->closed;
    core_->receivers.push_back(slot);
    return Receiver(core_, std::move(slot));
  }

  void close() {
    std::vector<std::shared_ptr<Slot>> awake;
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
      for (auto& slot : core_->receivers) slot->closed = true;
      awake.swap(core_->receivers);
    }
    for (auto& slot : awake) slot->wake.notify();
  }

  // Receivers registered for the values sent from now on.
  std::size_t receiver_count() {
    std::lock_guard lock(core_->mutex);
    return core_->receivers.size();
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zelvo
