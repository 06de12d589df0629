// A latched wake-up signal for one waiting coroutine: notify() from any thread, wait() once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "util/awaitable.hpp"

namespace zelvo {

namespace asio = boost::asio;

// A notify that finds nobody waiting is kept, so a wake-up between "checked the queue" and
// "started waiting" is never lost.
class Wake {
 public:
  explicit Wake(asio::any_io_executor ex) : channel_(std::move(ex), 1) {}

  void notify() { channel_.try_send(boost::system::error_code{}); }

  // False when the wait was cancelled.
  asio::awaitable<bool> wait() {
    auto [ec] = co_await channel_.async_receive(use_tuple);
    co_return !ec;
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace zelvo
