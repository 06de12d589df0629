// The asynchronous runtime.
#include "util/runtime.hpp"

#include <algorithm>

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

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  blocking_.stop();
  for (auto& t : threads_) t.join();
  blocking_.join();
}

}  // namespace zelvo
