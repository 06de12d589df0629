// The asynchronous runtime.
#include "util/runtime.hpp"

#include <algorithm>
#include <future>
#include <memory>

#include "util/files.hpp"
#include "util/log.hpp"

namespace zelvo {

Runtime::Runtime(unsigned workers) : work_(asio::make_work_guard(io_)) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          // A task that throws must not take the application down with it.
          log_line(std::string("runtime: task failed: ") + e.what());
        }
      }
    });
  }
}

Runtime::Runtime(CallerDriven) : work_(asio::make_work_guard(io_)), caller_driven_(true) {}

// A state file's save that ends posts its result to its caller's executor: the executor must
// outlive it. The application flushes on its exit path; this covers every other owner.
Runtime::~Runtime() {
  flush_state_files(std::chrono::seconds(10));
  stop();
}

bool Runtime::stop(std::chrono::milliseconds patience) {
  if (stopped_) return true;
  stopped_ = true;
  work_.reset();
  io_.stop();
  blocking_.stop();
  // Joined on a thread of its own, so a job that does not end cannot hold the exit for good.
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  std::thread joiner([this, joined] {
    for (auto& t : threads_) t.join();
    blocking_.join();
    joined->set_value();
  });
  if (done.wait_for(patience) == std::future_status::ready) {
    joiner.join();
    return true;
  }
  joiner.detach();
  log_line("runtime: jobs still running at exit, leaving them to end with the process");
  return false;
}

}  // namespace zelvo
