// Detached tasks whose failure is never silent: one that ends by an exception logs
// "<task>: <error>" once.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "util/log.hpp"

namespace zelvo {

// The text of an exception: what() of a standard one.
std::string exception_text(const std::exception_ptr& error);

template <class Executor, class T>
void spawn_task(const Executor& ex, std::string name, boost::asio::awaitable<T> task) {
  boost::asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr error, auto&&...) {
    if (error) log_line(name + ": " + exception_text(error));
  });
}

}  // namespace zelvo
