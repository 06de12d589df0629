// The accept loop that every listening socket runs.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/awaitable.hpp"
#include "util/log.hpp"

namespace zelvo {

// Accepts until the acceptor is closed, the task is cancelled or `hooks.stopping()` says so.
// That is asked as each accept completes, so a connection that raced the end is closed
// unserved. `hooks` lives in the caller's frame and gives:
//   where              the log lines' prefix
//   socket_executor()  the executor of the next socket
//   stopping()         true once no connection is to be served
//   make_room()        runs on each failed accept
//   serve(socket)      takes each accepted socket
// A failed accept that passes (out of descriptors and the like) pauses the loop 100 ms, then it
// goes on. Such failures are logged at most once per `kAcceptFailureReportEvery`, the line
// counting those left out since the last: each one makes room, so failures and successes
// alternate for as long as a crowd keeps the descriptors taken.
inline constexpr std::chrono::seconds kAcceptFailureReportEvery{60};

template <class Acceptor, class Hooks>
boost::asio::awaitable<void> accept_connections(Acceptor& acceptor, Hooks& hooks) {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> last_report;
  std::size_t left_out = 0;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(hooks.socket_executor(), use_tuple);
    if (hooks.stopping()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !acceptor.is_open()) {
        if (ec != asio::error::operation_aborted) log_line(std::string(hooks.where) + ": " + ec.message());
        co_return;
      }
      const auto now = Clock::now();
      if (!last_report || now - *last_report >= kAcceptFailureReportEvery) {
        std::string line = std::string(hooks.where) + ": accept failed, retrying: " + ec.message();
        if (left_out > 0) line += " (" + std::to_string(left_out) + " more since the last report)";
        log_line(line);
        last_report = now;
        left_out = 0;
      } else {
        ++left_out;
      }
      hooks.make_room();
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // Asio accepts without the flag: a restart into a new version must not inherit the peer.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    hooks.serve(std::move(socket));
  }
}

}  // namespace zelvo
