// Time sources, injectable so tests of long rules run in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace zelvo {

// Wall-clock milliseconds since the Unix epoch; 0 before 1970.
std::uint64_t now_ms();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() const {
    return std::chrono::steady_clock::now();
  }
  virtual std::uint64_t wall_ms() const { return now_ms(); }
};

}  // namespace zelvo
