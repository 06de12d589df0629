// The update schedule and the quiet moment.
#include "update/schedule.hpp"

#include <cstdlib>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <date/tz.h>

#include "app.hpp"
#include "update/bundle.hpp"
#include "update/check.hpp"
#include "update/state.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace zelvo {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

constexpr seconds kFixedOffset{3600};
constexpr std::int64_t kEarliestCheck = -377705023201;
constexpr std::int64_t kLatestCheck = 253402207200;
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
    return SysTime(zone_->to_sys(local, date::choose::earliest));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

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
  return *last_check < slot_s.time_since_epoch().count() ||
         (*last_check == slot_s.time_since_epoch().count() && slot != slot_s);
}

bool is_quiet(std::uint64_t now_ms, const QuietLook& look) {
  if (look.in_call) return false;
  if (look.last_end) {
    std::uint64_t ago = *look.last_end > now_ms ? 0 : now_ms - *look.last_end;
    if (ago < kQuietAfterCallMs) return false;
  }
  // An unknown idle time is never quiet.
  return look.idle_seconds && *look.idle_seconds >= kQuietIdleSeconds;
}

asio::awaitable<void> update_loop(std::shared_ptr<UpdateState> update, std::shared_ptr<AppState> state,
                                  IdleSource idle, UpdateLoopTimings timings) {
  if (!updates_enabled()) co_return;
  const UpdateZone zone = UpdateZone::load();
  if (const char* now = std::getenv("ZELVO_UPDATE_NOW"); now && std::strcmp(now, "1") == 0)
    (void)co_await check_for_update(update, state);
  asio::steady_timer pause(state->executor());
  for (;;) {
    auto last_check = update->prefs.with([](Prefs& p) { return p.last_check; });
    bool ok = true;
    if (check_is_due(last_check, system_clock::now(), zone)) ok = co_await check_for_update(update, state);

    bool waiting = update->ready.with([](std::optional<ReadyUpdate>& r) { return r.has_value(); });
    if (waiting) {
      QuietLook look;
      look.in_call = state->in_call.load();
      look.last_end = state->call.with([](CallState& c) { return c.last_end; });
      look.idle_seconds = idle ? idle() : std::nullopt;
      if (is_quiet(now_ms(), look) && can_self_update()) {
        log_line("update: quiet moment");
        if (co_await install_update(update, state)) co_return;  // restarting
      }
    }
    pause.expires_after(ok ? timings.pause : timings.failed_pause);
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace zelvo
