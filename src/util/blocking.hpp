// Runs a blocking job on the blocking pool and resumes the caller with its result.
#pragma once

#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/awaitable.hpp"

namespace zelvo {

// A job cannot be interrupted, so the caller's cancellation is not passed to it.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(boost::asio::any_io_executor pool, F job) {
  return await_uncancelled(pool, [job = std::move(job)]() mutable -> boost::asio::awaitable<R> { co_return job(); });
}

}  // namespace zelvo
