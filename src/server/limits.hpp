// What the server takes from outside at most: sizes, connections and times, named once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace zelvo {

// The request line and headers together; more gets 431.
inline constexpr std::size_t kHeaderLimit = 8 * 1024;
// The largest WebSocket message (one frame from a browser) per route; a larger one closes
// that connection. Page commands and extension messages are small (the extension's debug
// message carries at most 6000 characters); terminal input may be a paste.
inline constexpr std::size_t kPageMessageLimit = 64 * 1024;
inline constexpr std::size_t kExtMessageLimit = 256 * 1024;
inline constexpr std::size_t kPtyMessageLimit = 16 * 1024 * 1024;

// Connections that have not been upgraded (requests, or nothing yet). When one more comes,
// the oldest of them is closed, so a crowd of idle connections never locks a page out.
inline constexpr std::size_t kHttpConnectionLimit = 64;
// Open sessions per socket route; one more is refused with 503.
inline constexpr std::size_t kExtConnectionLimit = 16;
inline constexpr std::size_t kPageConnectionLimit = 32;  // /ui and /pty, each

struct ServerTimings {
  // From the end of one request (or the connect) to the end of the next request's headers.
  std::chrono::milliseconds request_headers{10'000};
  std::chrono::milliseconds request_body{30'000};
  // An /ext connection that sends nothing this long is closed; the extension pings every 20 s.
  std::chrono::milliseconds ext_idle{60'000};
};

// The connections that have not been upgraded, oldest first, each with a way to close it.
class HttpConnections {
 public:
  explicit HttpConnections(std::size_t limit = kHttpConnectionLimit) : limit_(limit) {}
  // Registers a connection; when that passes the limit, the oldest one is closed.
  std::uint64_t enter(std::function<void()> close);
  // Forgets a connection (it ended, or it was upgraded).
  void leave(std::uint64_t id);
  std::size_t count();

 private:
  const std::size_t limit_;
  std::mutex mutex_;  // guards open_ and next_
  std::map<std::uint64_t, std::function<void()>> open_;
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
};

}  // namespace zelvo
