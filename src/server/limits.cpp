// What the server takes from outside at most.
#include "server/limits.hpp"

namespace zelvo {

std::uint64_t HttpConnections::enter(std::function<void()> close) {
  std::function<void()> oldest;
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_++;
    open_.emplace(id, std::move(close));
    if (open_.size() > limit_) {
      oldest = std::move(open_.begin()->second);
      open_.erase(open_.begin());
    }
  }
  if (oldest) oldest();  // outside the lock: it may post to the connection's executor
  return id;
}

void HttpConnections::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  open_.erase(id);
}

std::size_t HttpConnections::count() {
  std::lock_guard lock(mutex_);
  return open_.size();
}

bool RouteSlots::try_take() {
  std::lock_guard lock(mutex_);
  if (used_ >= limit_) return false;
  ++used_;
  return true;
}

void RouteSlots::give_back() {
  std::lock_guard lock(mutex_);
  if (used_ > 0) --used_;
}

}  // namespace zelvo
