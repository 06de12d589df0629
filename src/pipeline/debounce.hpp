// The debounce slot: runs work a while after the latest restart, once per quick burst.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zelvo {

class DebounceSlot {
 public:
  using Work = std::function<boost::asio::awaitable<void>()>;

  DebounceSlot() = default;
  DebounceSlot(const DebounceSlot&) = delete;
  DebounceSlot& operator=(const DebounceSlot&) = delete;
  ~DebounceSlot();

  // Starts a task that runs `work` after `delay` and cancels the previous one. A task can be
  // cancelled only while it waits: once `work` has begun it runs to its end, so a send that
  // has taken lines always finishes.
  void restart(boost::asio::any_io_executor ex, std::chrono::milliseconds delay, Work work);
  // Cancels the waiting task, if any, and empties the slot.
  void cancel();

 private:
  struct Pending;
  static void cancel(const std::shared_ptr<Pending>& pending);
  static boost::asio::awaitable<void> wait_then_run(std::shared_ptr<Pending> pending, Work work);

  std::mutex mutex_;  // guards current_
  std::shared_ptr<Pending> current_;
};

}  // namespace zelvo
