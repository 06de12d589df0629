// Runs a blocking job on the blocking pool and resumes the caller with its result.
#pragma once

#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvo {

// Not a coroutine itself, so a closure passed straight in is safe (see the GCC 12 trap).
// A job cannot be interrupted, so the caller's cancellation is not passed to it: Boost 1.81
// would emit it into the job's state after that has completed.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(boost::asio::any_io_executor pool, F job) {
  return boost::asio::co_spawn(
      pool, [job = std::move(job)]() mutable -> boost::asio::awaitable<R> { co_return job(); },
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace zelvo
