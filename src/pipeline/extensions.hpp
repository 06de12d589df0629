// The connected browser extensions and the call status that they report together.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "util/async_mutex.hpp"

namespace zelvo {

struct AppState;
class Hub;

struct MeetStatus {
  bool in_call = false;
  bool captions = false;
  bool operator==(const MeetStatus&) const = default;
};

// With two browsers (or profiles) connected, the user is in a call when either says so, so
// one browser reconnecting does not end the other's call.
class ExtensionLinks {
 public:
  struct Closed {
    bool last = false;    // no connection is left
    MeetStatus before;    // the combined status before and after the close
    MeetStatus after;
  };

  // Counts a new connection and publishes {"type":"ext","connected":true}.
  std::uint64_t open(Hub& hub);
  // Stores one connection's report; returns the combined status.
  MeetStatus report(std::uint64_t link, MeetStatus status);
  // Forgets a connection; the last one publishes {"type":"ext","connected":false}.
  Closed close(std::uint64_t link, Hub& hub);
  std::size_t count();

  // Held across a change of the combined status and its effect, so that call starts and
  // ends happen in the order in which the reports were combined.
  AsyncMutex order;

 private:
  MeetStatus combined_locked() const;

  // Guards links_ and next_; every "ext" event is published under it, so the latest one
  // always matches the connections that are open.
  std::mutex mutex_;
  std::map<std::uint64_t, MeetStatus> links_;
  std::uint64_t next_ = 1;
};

std::uint64_t open_extension_link(const std::shared_ptr<AppState>& state);
boost::asio::awaitable<void> report_extension_status(std::shared_ptr<AppState> state, std::uint64_t link,
                                                     bool in_call, bool captions);
boost::asio::awaitable<void> close_extension_link(std::shared_ptr<AppState> state, std::uint64_t link);

}  // namespace zelvo
