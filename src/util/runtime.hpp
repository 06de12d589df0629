// The asynchronous runtime: worker threads running one io_context, plus a small pool for
// blocking jobs (stopping a terminal, waiting on a child, a blocking transfer).
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zelvo {

namespace asio = boost::asio;

class Runtime {
 public:
  // Workers: max(2, hardware threads) unless given.
  explicit Runtime(unsigned workers = 0);
  // No thread at all: the caller runs io(), and blocking jobs run there too, so a harness
  // knows that all work is done when io().poll() finds nothing left to run.
  struct CallerDriven {};
  explicit Runtime(CallerDriven);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::any_io_executor blocking() {
    return caller_driven_ ? asio::any_io_executor(io_.get_executor()) : blocking_.get_executor();
  }

  // Stops the loop: no handler starts after this. Joins every thread, waiting at most
  // `patience` for jobs that are still running; false when some were left running (they end
  // with the process). Idempotent.
  bool stop(std::chrono::milliseconds patience = std::chrono::hours(24));

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_{4};
  std::vector<std::thread> threads_;
  bool stopped_ = false;
  bool caller_driven_ = false;
};

}  // namespace zelvo
