// The update schedule and the quiet moment.
#include "update/schedule.hpp"

#include <cstdlib>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <date/tz.h>

#include "app.hpp"
#include "update/bundle.hpp"
#include "update/check.hpp"
#include "update/state.hpp"
#include "util/awaitable.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace zelvo {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

constexpr seconds kFixedOffset{3600};
constexpr std::int64_t kEarliestCheck = -377705023201;
constexpr std::int64_t kLatestCheck = 253402207200;
// The order matters: latest_slot returns the first of these hours that is not after now.
constexpr int kSlotHours[] = {20, 16, 10};  // searched from the latest

}  // namespace

UpdateZone UpdateZone::load(std::string_view name) {
  UpdateZone zone;
  try {
    zone.zone_ = date::locate_zone(name);
  } catch (const std::exception&) {
    zone.zone_ = nullptr;  // no usable database entry: the fixed offset, silently
  }
  return zone;
}

// The result counts days of the local calendar and is not an instant; instant() turns it back into
// one. With the fixed offset, 23:30 UTC is 00:30 local and so belongs to the next day.
sys_days UpdateZone::local_day(SysTime now) const {
  auto secs = floor<seconds>(now);
  if (!zone_) return floor<days>(secs + kFixedOffset);
  auto local = zone_->to_local(secs);
  return sys_days(floor<days>(local).time_since_epoch());
}

std::optional<SysTime> UpdateZone::instant(sys_days day, hours hour) const {
  if (!zone_) return SysTime(day + hour - kFixedOffset);
  try {
    date::local_seconds local(duration_cast<seconds>((day + hour).time_since_epoch()));
    // When clocks go back, a local hour occurs twice; choosing the earliest takes the first
    // instead of throwing.
    return SysTime(zone_->to_sys(local, date::choose::earliest));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// At 12:00 local time the 20 and 16 o'clock slots are still ahead, so 10 o'clock is returned; at
// 09:00 all three are, and yesterday's 20 o'clock is.
SysTime latest_slot(SysTime now, const UpdateZone& zone) {
  auto today = zone.local_day(now);
  for (int h : kSlotHours)
    if (auto at = zone.instant(today, hours(h)); at && *at <= now) return *at;
  if (auto at = zone.instant(today - days(1), hours(20))) return *at;
  return now;
}

bool check_is_due(std::optional<std::int64_t> last_check, SysTime now, const UpdateZone& zone) {
  if (!last_check || *last_check < kEarliestCheck || *last_check > kLatestCheck) return true;
  // In whole seconds, so far-off checks cannot overflow; a slot with a fraction (only the
  // fallback "now") is later than the whole second it lies in.
  auto slot = latest_slot(now, zone);
  auto slot_s = floor<seconds>(slot);
  // A check in the very second of a whole slot counts as done. With the fallback, a slot at 100.5
  // s and a last check at 100 are equal in whole seconds, yet the check is due.
  return *last_check < slot_s.time_since_epoch().count() ||
         (*last_check == slot_s.time_since_epoch().count() && slot != slot_s);
}

bool is_quiet(std::uint64_t now_ms, const QuietLook& look) {
  if (look.in_call) return false;
  if (look.last_end) {
    // A call end later than the clock, as after the clock was set back, counts as just ended; the
    // plain unsigned subtraction would wrap to a huge age and pass as quiet.
    std::uint64_t ago = *look.last_end > now_ms ? 0 : now_ms - *look.last_end;
    if (ago < kQuietAfterCallMs) return false;
  }
  // An unknown idle time is never quiet.
  return look.idle_seconds && *look.idle_seconds >= kQuietIdleSeconds;
}

namespace {

asio::awaitable<void> pause_on(asio::any_io_executor ex, milliseconds length) {
  asio::steady_timer timer(ex, length);
  (void)co_await timer.async_wait(use_tuple);
}

}  // namespace

asio::awaitable<void> update_loop(std::shared_ptr<UpdateState> update, std::shared_ptr<AppState> state,
                                  UpdateLoopParts parts) {
  if (!updates_enabled()) co_return;
  if (!parts.check) parts.check = [update, state] { return check_for_update(update, state); };
  if (!parts.install) parts.install = [update, state] { return install_update(update, state); };
  if (!parts.pause) parts.pause = [ex = state->executor()](milliseconds length) { return pause_on(ex, length); };
  if (!parts.can_install) parts.can_install = [] { return can_self_update(); };
  const UpdateZone zone = parts.zone ? *parts.zone : UpdateZone::load();
  // The reference holds because the coroutine keeps its own shared pointer to the state.
  const Clock& clock = *state->clock;

  // Only the exact value "1" forces this check. Its result is ignored, and the loop starts as
  // usual afterwards.
  if (const char* now = std::getenv("ZELVO_UPDATE_NOW"); now && std::strcmp(now, "1") == 0)
    (void)co_await parts.check();
  for (;;) {
    auto last_check = update->prefs.with([](Prefs& p) { return p.last_check; });
    // Stays true when no check is due, so only a failed check leads to the longer pause, by
    // default 15 minutes instead of one.
    bool ok = true;
    if (check_is_due(last_check, SysTime(milliseconds(clock.wall_ms())), zone)) ok = co_await parts.check();

    // Looked at in each round, whether or not a check ran or succeeded, so an update found earlier
    // still gets its quiet moment.
    bool waiting = update->ready.with([](std::optional<ReadyUpdate>& r) { return r.has_value(); });
    if (waiting) {
      QuietLook look;
      look.in_call = state->in_call.load();
      look.last_end = state->call.with([](CallState& c) { return c.last_end; });
      // Without an idle source the idle time is unknown, so is_quiet refuses and the loop checks
      // but does not install.
      look.idle_seconds = parts.idle ? parts.idle() : std::nullopt;
      if (is_quiet(clock.wall_ms(), look) && parts.can_install()) {
        log_line("update: quiet moment");
        // If the installation returns false the loop goes on, and an update still waiting is tried
        // again after the pause.
        if (co_await parts.install()) co_return;  // restarting
      }
    }
    co_await parts.pause(ok ? parts.timings.pause : parts.timings.failed_pause);
  }
}

}  // namespace zelvo
