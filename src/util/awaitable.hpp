// The completion token and the cross-executor await that every coroutine shares.
#pragma once

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvo {

// An operation's error as part of its result: `auto [ec, n] = co_await op(use_tuple);`.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Runs `work` (an awaitable, or a function returning one) on `ex` and awaits it, without
// passing the caller's cancellation on: Boost 1.81 would emit it into the spawned coroutine's
// state after that has completed. So the work must end on its own: a job that cannot be
// interrupted, or one with its own time limit. Not a coroutine itself, so a closure passed
// straight in is safe (see the GCC 12 trap).
template <class Executor, class Work>
auto await_uncancelled(const Executor& ex, Work&& work) {
  return boost::asio::co_spawn(
      ex, std::forward<Work>(work),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace zelvo
