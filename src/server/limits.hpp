// What the server takes from outside at most: sizes, connections and times, named once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "server/peer_user.hpp"

namespace zelvo {

// The request line and headers together; more gets 431.
inline constexpr std::size_t kHeaderLimit = 8 * 1024;
// The largest WebSocket message (one frame from a browser) per route; a larger one closes
// that connection. Page commands and extension messages are small (the extension's debug
// message carries at most 6000 characters); terminal input may be a paste.
inline constexpr std::size_t kPageMessageLimit = 64 * 1024;
inline constexpr std::size_t kExtMessageLimit = 256 * 1024;
inline constexpr std::size_t kPtyMessageLimit = 16 * 1024 * 1024;

// Idle connections that are not upgraded (waiting for their first byte, for the headers of
// their next request, or for the peer to read a reply). When one more comes, those idle longest
// are closed, so a crowd of idle connections never locks a page out: another user's (or an
// unknown owner's) first, whatever their age, and ours only when there are none of those; one
// of ours younger than the grace is spared, so that a request already on its way is read.
inline constexpr std::size_t kHttpConnectionLimit = 64;
inline constexpr std::chrono::milliseconds kHttpIdleGrace{1000};
// Bytes that connections which are not upgraded hold at once: their own state, read-ahead,
// request bodies (counted at their declared length, or the limit, from the start) and replies
// of their own (static files are sent from the program's bytes and count nothing). Past it the
// idlest ones are closed, another user's first, whatever their age.
inline constexpr std::size_t kHttpHeldBytesLimit = 32 * 1024 * 1024;
// Requests whose handlers run at once; one more is answered 503. Each may hold a body of up
// to 2 MiB. The reply's write holds no slot.
inline constexpr std::size_t kHttpRequestLimit = 64;
// Idle connections closed, the grace notwithstanding, each time an accept fails (out of
// descriptors, say), so that the next one can succeed.
inline constexpr std::size_t kShedOnAcceptFailure = 16;
// Open sessions per socket route; one more is refused with 503.
inline constexpr std::size_t kExtConnectionLimit = 16;
inline constexpr std::size_t kPageConnectionLimit = 32;  // /ui and /pty, each

struct ServerTimings {
  // From the end of one request (or the connect) to the end of the next request's headers.
  std::chrono::milliseconds request_headers{10'000};
  std::chrono::milliseconds request_body{30'000};
  // From the start of a reply's write to its end: a peer that reads nothing is dropped.
  std::chrono::milliseconds reply{30'000};
  // An /ext connection that sends nothing this long is closed; the extension pings every 20 s.
  std::chrono::milliseconds ext_idle{60'000};
};

// The connections that are not upgraded, each idle or serving a request, with a way to close it.
class HttpConnections {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HttpConnections(std::size_t idle_limit = kHttpConnectionLimit,
                           std::size_t request_limit = kHttpRequestLimit,
                           std::chrono::milliseconds grace = kHttpIdleGrace,
                           std::size_t held_limit = kHttpHeldBytesLimit)
      : idle_limit_(idle_limit), request_limit_(request_limit), grace_(grace), held_limit_(held_limit) {}
  // Registers a new idle connection; `close` ends it (it may be called on any thread). Where
  // connections must give way, those of other users (or of owners unknown) go first.
  std::uint64_t enter(std::function<void()> close, Clock::time_point now, bool other_user = false);
  // The connection holds `bytes` from now on; past the limit, idle ones are closed (this one
  // too, when it is idle and its turn comes).
  void hold(std::uint64_t id, std::size_t bytes);
  enum class Begin { served, busy, closed };
  // Its request has been read: `served` when it is served now; `busy` when too many requests
  // are being served (it gets 503); `closed` when the door took it meanwhile (its close is on
  // its way, and it gets no answer).
  Begin begin(std::uint64_t id);
  // Its reply is ready: while it is written and until the next request it is idle.
  void end(std::uint64_t id, Clock::time_point now);
  // Forgets a connection (it ended, or it was upgraded); false when the door had taken it.
  bool leave(std::uint64_t id);
  // Out of descriptors: closes up to `count` idle connections, the grace notwithstanding.
  void shed(std::size_t count);
  // The exit: closes every idle connection now, and each one that comes, becomes idle or would
  // begin a request from here on. A cancelled read of Beast's can miss its cancellation between
  // two reads of its own; a closed socket it cannot miss.
  void close_all();
  std::size_t count();
  std::size_t held();

 private:
  struct Open {
    std::function<void()> close;
    std::optional<Clock::time_point> idle_since;  // none while its request is served
    bool own;
    std::size_t held = 0;
  };
  // The order in which idle connections give way: another user's first, then the idlest.
  using IdleKey = std::tuple<bool, Clock::time_point, std::uint64_t>;
  static IdleKey key_of(std::uint64_t id, const Open& open) { return {open.own, *open.idle_since, id}; }
  // Under the lock: takes out the idlest of another user's idle connections; else the idlest of
  // ours, when it is idle since `before` or earlier; none otherwise.
  std::function<void()> take_idlest(Clock::time_point before);
  // Under the lock: takes out an idle connection of those that hold bytes.
  std::function<void()> take_holder();
  void set_idle(std::uint64_t id, Open& open, std::optional<Clock::time_point> since);
  void set_held(std::uint64_t id, Open& open, std::size_t bytes);
  std::function<void()> take(std::uint64_t id);

  const std::size_t idle_limit_;
  const std::size_t request_limit_;
  const std::chrono::milliseconds grace_;
  const std::size_t held_limit_;
  std::mutex mutex_;  // guards everything below
  std::map<std::uint64_t, Open> open_;
  std::set<IdleKey> idle_;      // idle connections, in the order they give way
  std::set<IdleKey> holding_;   // those of them that hold bytes
  std::size_t serving_ = 0;
  bool closing_all_ = false;
  std::size_t held_ = 0;
  std::uint64_t next_ = 1;
};

// Open sessions of one socket route, counted against its limit.
class RouteSlots {
 public:
  explicit RouteSlots(std::size_t limit) : limit_(limit) {}
  bool try_take();
  void give_back();

 private:
  const std::size_t limit_;
  std::mutex mutex_;  // guards used_
  std::size_t used_ = 0;
};

// The server's doors, one set per process.
struct ServerLimits {
  ServerTimings timings;
  HttpConnections http;
  RouteSlots ext{kExtConnectionLimit};
  RouteSlots ui{kPageConnectionLimit};
  RouteSlots pty{kPageConnectionLimit};
  // Who is at the other end of a connection; none: the process's lookup.
  PeerLookup* peers = nullptr;
  // Whether a refusal of each kind was logged since the last session of our own began: a crowd
  // of refused connections writes one line.
  std::atomic<bool> told_other_user{false}, told_owner_unknown{false};
};

}  // namespace zelvo
