// The debounce slot.
#include "pipeline/debounce.hpp"

#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "util/awaitable.hpp"
#include "util/task.hpp"

namespace zelvo {

namespace asio = boost::asio;

// The timer lives on its own strand, so a cancel from any thread never races its wait.
struct DebounceSlot::Pending {
  explicit Pending(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::atomic<bool> cancelled{false};
};

DebounceSlot::~DebounceSlot() { cancel(); }

void DebounceSlot::restart(asio::any_io_executor ex, std::chrono::milliseconds delay, Work work) {
  auto pending = std::make_shared<Pending>(ex);
  std::shared_ptr<Pending> previous;
  {
    // Timed and swapped in one step: of two restarts at once, the one kept is the later.
    std::lock_guard lock(mutex_);
    pending->timer.expires_after(delay);
    previous = std::exchange(current_, pending);
  }
  // A cancel that reaches it before its wait begins still stops it: the flag decides.
  spawn_task(pending->strand, "debounce", wait_then_run(pending, std::move(work)));
  if (previous) cancel(previous);
}

void DebounceSlot::cancel() {
  std::shared_ptr<Pending> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(current_, nullptr);
  }
  if (previous) cancel(previous);
}

void DebounceSlot::cancel(const std::shared_ptr<Pending>& pending) {
  pending->cancelled = true;
  asio::post(pending->strand, [pending] { pending->timer.cancel(); });
}

asio::awaitable<void> DebounceSlot::wait_then_run(std::shared_ptr<Pending> pending, Work work) {
  auto [ec] = co_await pending->timer.async_wait(use_tuple);
  // The flag decides, not the timer: a cancel that comes after the wait ended is too late
  // to stop the work, and one that came before always stops it.
  if (ec || pending->cancelled.exchange(true)) co_return;
  co_await work();
}

}  // namespace zelvo
