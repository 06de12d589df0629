// A coroutine cancelled while it waits, as the exit cancels every task.
#pragma once

#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace zelvo::testing {

// Runs `task` on a loop of its own until nothing is ready, cancels it there and runs the loop
// again. Returns how the task ended, or nothing when it still had not ended.
template <class T>
std::optional<std::exception_ptr> cancel_in_wait(boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<std::exception_ptr> ended;
  asio::co_spawn(io, std::move(task),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto&&...) { ended = e; }));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  return ended;
}

}  // namespace zelvo::testing
