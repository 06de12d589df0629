// The accept loop that every listening socket runs.
#pragma once

#include <fcntl.h>

#include <chrono>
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
// A failed accept that passes (out of descriptors and the like) is logged once per run of
// failures, then the loop pauses 100 ms and goes on.
template <class Acceptor, class Hooks>
boost::asio::awaitable<void> accept_connections(Acceptor& acceptor, Hooks& hooks) {
  namespace asio = boost::asio;
  bool reported = false;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(hooks.socket_executor(), use_tuple);
    if (hooks.stopping()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !acceptor.is_open()) {
        if (ec != asio::error::operation_aborted) log_line(std::string(hooks.where) + ": " + ec.message());
        co_return;
      }
      if (!reported) log_line(std::string(hooks.where) + ": accept failed, retrying: " + ec.message());
      reported = true;
      hooks.make_room();
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    reported = false;
    // Asio accepts without the flag: a restart into a new version must not inherit the peer.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    hooks.serve(std::move(socket));
  }
}

}  // namespace zelvo
