// The update schedule: checks at 10, 16 and 20 o'clock in one fixed zone, and installation
// at a quiet moment (no call for two hours, the user away for five minutes).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace date {
class time_zone;
}

namespace zelvo {

struct AppState;
struct UpdateState;

// Seconds since the user's last keyboard or mouse input; none when the system cannot tell.
using IdleSource = std::function<std::optional<double>()>;

using SysTime = std::chrono::system_clock::time_point;

// The zone of the check hours: the system's "Europe/Paris", or +01:00 all year without it.
class UpdateZone {
 public:
  static UpdateZone load(std::string_view name = "Europe/Paris");
  bool is_fixed() const { return zone_ == nullptr; }
  // The local calendar day of `now` (days since 1970-01-01 in local time).
  std::chrono::sys_days local_day(SysTime now) const;
  // The instant of a local date and time; none when it cannot be converted.
  std::optional<SysTime> instant(std::chrono::sys_days day, std::chrono::hours hour) const;

 private:
  const date::time_zone* zone_ = nullptr;
};

// The latest check slot not later than `now`.
SysTime latest_slot(SysTime now, const UpdateZone& zone);
// Due when there was no check yet, its time is out of the calendar's range, or it precedes
// the latest slot.
bool check_is_due(std::optional<std::int64_t> last_check, SysTime now, const UpdateZone& zone);

struct QuietLook {
  bool in_call = false;
  std::optional<std::uint64_t> last_end;  // ms since the epoch
  std::optional<double> idle_seconds;
};
inline constexpr std::uint64_t kQuietAfterCallMs = 7'200'000;
inline constexpr double kQuietIdleSeconds = 300.0;
// No call, none ended in the last two hours, and the user idle for five minutes.
bool is_quiet(std::uint64_t now_ms, const QuietLook& look);

struct UpdateLoopTimings {
  std::chrono::milliseconds pause{60'000};
  std::chrono::milliseconds failed_pause{900'000};
};

// What the loop works with besides the shared state (whose clock gives it the time). Parts
// left empty are the system's own; tests replace them.
struct UpdateLoopParts {
  IdleSource idle{};
  std::optional<UpdateZone> zone{};         // none: loaded at start
  std::function<bool()> can_install{};      // can_self_update
  std::function<boost::asio::awaitable<bool>()> check{};    // check_for_update
  std::function<boost::asio::awaitable<bool>()> install{};  // install_update
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause{};  // a timer
  UpdateLoopTimings timings{};
};

// The long-running task: ends at once with updates off, otherwise runs until the process ends.
boost::asio::awaitable<void> update_loop(std::shared_ptr<UpdateState> update, std::shared_ptr<AppState> state,
                                         UpdateLoopParts parts);

}  // namespace zelvo
