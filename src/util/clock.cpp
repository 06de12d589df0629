// Time sources.
#include "util/clock.hpp"

namespace zelvo {

// Reads the system's wall clock, turning a negative count into 0 before the unsigned cast could
// wrap it.
std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace zelvo
