// Runs a clean-up when its scope ends, however it ends: a return, a throw, or a coroutine
// frame destroyed while it waits.
#pragma once

#include <utility>

namespace zelvo {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F clean_up) : clean_up_(std::move(clean_up)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { clean_up_(); }

 private:
  F clean_up_;
};

}  // namespace zelvo
