// What the server takes from outside at most.
#include "server/limits.hpp"

#include <limits>
#include <vector>

namespace zelvo {

// Tracks open connections, requests in service and held bytes, and picks idle connections to close
// when a limit is passed. A connection enters idle, begin makes it busy, end makes it idle again,
// and leave or take removes it. idle_ and holding_ index the idle entries, the latter just those
// with held bytes; their keys contain idle_since, so the old keys must go before that field
// changes. The private helpers rely on the caller holding mutex_, and close callbacks are run only
// after it is released.
void HttpConnections::set_idle(std::uint64_t id, Open& open, std::optional<Clock::time_point> since) {
  if (open.idle_since) {
    idle_.erase(key_of(id, open));
    holding_.erase(key_of(id, open));
  }
  open.idle_since = since;
  if (open.idle_since) {
    idle_.insert(key_of(id, open));
    if (open.held > 0) holding_.insert(key_of(id, open));
  }
}

// The total swaps the old share for the new: 500 held, with 200 from this connection now 50, gives
// 350. A busy connection's bytes count too, but it enters holding_ only once idle.
void HttpConnections::set_held(std::uint64_t id, Open& open, std::size_t bytes) {
  held_ = held_ - open.held + bytes;
  if (open.idle_since) {
    if (bytes > 0)
      holding_.insert(key_of(id, open));
    else
      holding_.erase(key_of(id, open));
  }
  open.held = bytes;
}

// The id must be in open_. Index keys and held bytes are cleared before the entry goes, or they
// would outlive it. The caller runs or drops the returned callback.
std::function<void()> HttpConnections::take(std::uint64_t id) {
  auto it = open_.find(id);
  set_idle(id, it->second, std::nullopt);
  set_held(id, it->second, 0);
  auto close = std::move(it->second.close);
  open_.erase(it);
  return close;
}

std::function<void()> HttpConnections::take_idlest(Clock::time_point before) {
  // Another user's come first in the order, each part idlest first.
  if (idle_.empty()) return {};
  const auto& [own, since, id] = *idle_.begin();
  // Own entries sort last, so one at the front means no other user's is idle; if this idlest one
  // is too recent, so are the rest.
  if (own && since > before) return {};
  return take(id);
}

std::function<void()> HttpConnections::take_holder() {
  if (holding_.empty()) return {};
  return take(std::get<2>(*holding_.begin()));
}

std::uint64_t HttpConnections::enter(std::function<void()> close, Clock::time_point now, bool other_user) {
  std::vector<std::function<void()>> closing;
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_++;
    auto& open = open_.emplace(id, Open{std::move(close), std::nullopt, !other_user}).first->second;
    set_idle(id, open, now);
    // While closing, a newcomer is removed at once; its id is still returned, and begin answers
    // closed for it.
    if (closing_all_) closing.push_back(take(id));
    while (idle_.size() > idle_limit_) {
      // The limit can stay exceeded when the remaining idle connections are the user's own and
      // within the grace time.
      auto victim = take_idlest(now - grace_);
      if (!victim) break;
      closing.push_back(std::move(victim));
    }
  }
  for (auto& c : closing) c();  // outside the lock: each posts to its connection's executor
  return id;
}

void HttpConnections::hold(std::uint64_t id, std::size_t bytes) {
  std::vector<std::function<void()>> closing;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    set_held(id, it->second, bytes);
    while (held_ > held_limit_) {
      auto victim = take_holder();
      // Bytes of busy connections can keep the total over the limit with nobody left to close.
      if (!victim) break;
      closing.push_back(std::move(victim));
    }
  }
  for (auto& c : closing) c();
}

HttpConnections::Begin HttpConnections::begin(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(id);
  if (it == open_.end() || !it->second.idle_since) return Begin::closed;
  if (closing_all_) {
    take(id);  // its caller ends it
    return Begin::closed;
  }
  // A busy answer leaves the connection idle and takes no slot, so no end is due for it.
  if (serving_ >= request_limit_) return Begin::busy;
  set_idle(id, it->second, std::nullopt);
  ++serving_;
  return Begin::served;
}

void HttpConnections::end(std::uint64_t id, Clock::time_point now) {
  std::function<void()> close;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    // Ignoring an idle or removed connection keeps a repeated end from lowering serving_ twice.
    if (it == open_.end() || it->second.idle_since) return;
    set_idle(id, it->second, now);
    --serving_;
    if (closing_all_) close = take(id);
  }
  if (close) close();
}

bool HttpConnections::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(id);
  if (it == open_.end()) return false;
  // A busy connection gives its slot back here, since a later end will no longer find it.
  if (!it->second.idle_since) --serving_;
  take(id);
  return true;
}

void HttpConnections::shed(std::size_t count) {
  std::vector<std::function<void()>> closing;
  {
    std::lock_guard lock(mutex_);
    while (closing.size() < count) {
      // The latest possible time switches the grace period off.
      auto victim = take_idlest(Clock::time_point::max());
      if (!victim) break;
      closing.push_back(std::move(victim));
    }
  }
  for (auto& c : closing) c();
}

void HttpConnections::close_all() {
  {
    std::lock_guard lock(mutex_);
    // Set before shedding, so connections that enter afterwards are closed by enter, and busy ones
    // when end is called.
    closing_all_ = true;
  }
  shed(std::numeric_limits<std::size_t>::max());
}

std::size_t HttpConnections::count() {
  std::lock_guard lock(mutex_);
  return open_.size();
}

std::size_t HttpConnections::held() {
  std::lock_guard lock(mutex_);
  return held_;
}

bool RouteSlots::try_take() {
  std::lock_guard lock(mutex_);
  if (used_ >= limit_) return false;
  ++used_;
  return true;
}

void RouteSlots::give_back() {
  std::lock_guard lock(mutex_);
  // A surplus return is ignored, as the unsigned count would otherwise wrap and block the route.
  if (used_ > 0) --used_;
}

}  // namespace zelvo
