// What the server takes from outside at most.
#include "server/limits.hpp"

#include <vector>

namespace zelvo {

std::function<void()> HttpConnections::take_idlest(Clock::time_point before) {
  auto victim = open_.end();
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    const auto& since = it->second.idle_since;
    if (!since || *since > before) continue;
    if (victim == open_.end() || *since < *victim->second.idle_since) victim = it;
  }
  if (victim == open_.end()) return {};
  auto close = std::move(victim->second.close);
  open_.erase(victim);
  --idle_;
  return close;
}

std::uint64_t HttpConnections::enter(std::function<void()> close, Clock::time_point now) {
  std::vector<std::function<void()>> closing;
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_++;
    open_.emplace(id, Open{std::move(close), now});
    ++idle_;
    while (idle_ > idle_limit_) {
      auto victim = take_idlest(now - grace_);
      if (!victim) break;
      closing.push_back(std::move(victim));
    }
  }
  for (auto& c : closing) c();  // outside the lock: each posts to its connection's executor
  return id;
}

bool HttpConnections::begin(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(id);
  if (it == open_.end() || !it->second.idle_since || serving_ >= request_limit_) return false;
  it->second.idle_since.reset();
  --idle_;
  ++serving_;
  return true;
}

void HttpConnections::end(std::uint64_t id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(id);
  if (it == open_.end() || it->second.idle_since) return;
  it->second.idle_since = now;
  ++idle_;
  --serving_;
}

void HttpConnections::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(id);
  if (it == open_.end()) return;
  if (it->second.idle_since)
    --idle_;
  else
    --serving_;
  open_.erase(it);
}

void HttpConnections::shed(std::size_t count) {
  std::vector<std::function<void()>> closing;
  {
    std::lock_guard lock(mutex_);
    while (closing.size() < count) {
      auto victim = take_idlest(Clock::time_point::max());
      if (!victim) break;
      closing.push_back(std::move(victim));
    }
  }
  for (auto& c : closing) c();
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
