// A value behind a plain mutex, reached only through a short section that cannot suspend.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

namespace zelvo {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs `section` with the value under the lock. The section must not wait or do I/O.
  template <class F>
  auto with(F&& section) -> std::invoke_result_t<F, T&> {
    std::lock_guard lock(mutex_);
    return std::forward<F>(section)(value_);
  }

  T copy() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;  // guards value_
  T value_{};
};

}  // namespace zelvo
