// update.json, the start-of-run bookkeeping, versions and the quiet moment's rules.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <date/date.h>
#include <fmt/format.h>

#include "app.hpp"
#include "identity.hpp"

#include "platform/headless_shell.hpp"
#include "update/bundle.hpp"
#include "update/check.hpp"
#include "update/schedule.hpp"
#include "update/state.hpp"
#include "update/version.hpp"
#include "update/watcher.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"
#include "cancel_in_wait.hpp"
#include "temp_folder.hpp"

using namespace zelvo;
using namespace std::chrono;
namespace fs = std::filesystem;
using zelvo::testing::TempFolder;

namespace {

// Sets an environment variable for one scope.
struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (value) ::setenv(name.c_str(), value, 1); else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

// A time in Paris's zone, written as its UTC instant.
SysTime utc(int y, unsigned m, unsigned d, int h, int min = 0, int s = 0) {
  return SysTime(date::sys_days(date::year(y) / m / d) + hours(h) + minutes(min) + seconds(s));
}
std::int64_t secs(SysTime t) { return duration_cast<seconds>(t.time_since_epoch()).count(); }

}  // namespace

TEST(UpdatePrefs, FileIsFiveExactLines) {
  EXPECT_EQ(render_prefs({}), "{\n  \"beta\": false,\n  \"lastCheck\": null,\n  \"lastVersion\": null\n}\n");
  EXPECT_EQ(render_prefs({true, -5, "0.3.16"}),
            "{\n  \"beta\": true,\n  \"lastCheck\": -5,\n  \"lastVersion\": \"0.3.16\"\n}\n");
  Prefs p{true, 1734000000, "a\"b"};
  EXPECT_EQ(parse_prefs(render_prefs(p)), p);
}

TEST(UpdatePrefs, AnyFaultGivesAllDefaults) {
  struct Case {
    const char* text;
    Prefs want;
  };
  const Prefs none{};
  const Case cases[] = {
      {R"({"beta": true, "extra": [1, 2]})", {true, std::nullopt, std::nullopt}},
      {R"({"lastCheck": null, "lastVersion": null, "beta": false})", none},
      {R"({"lastCheck": 9223372036854775807, "lastVersion": "x"})", {false, INT64_MAX, "x"}},
      {R"({"lastCheck": -9223372036854775808})", {false, INT64_MIN, std::nullopt}},
      {" \t\r\n{\"beta\": true}\n\n", {true, std::nullopt, std::nullopt}},
      {R"({"beta": true, "lastCheck": "x"})", none},
      {R"({"beta": "true"})", none},
      {R"({"beta": true, "lastCheck": 1.5})", none},
      {R"({"beta": true, "lastCheck": 1000.0})", none},
      {R"({"beta": true, "lastCheck": 1e3})", none},
      {R"({"beta": true, "lastCheck": 9223372036854775808})", none},
      {R"({"beta": true, "lastVersion": 3})", none},
      {R"({"beta": true, "beta": true})", none},
      {R"({"beta": true} x)", none},
      {R"([true])", none},
      {"", none},
      {"  \n", none},
      {"\xEF\xBB\xBF{\"beta\": true}", none},
      {"{\"beta\": true, \"lastVersion\": \"\xff\"}", none},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_prefs(c.text), c.want) << c.text;
}

TEST(UpdatePrefs, StartRecordsTheVersionAndAnUpgrade) {
  HeadlessShell shell;
  struct Case {
    const char* file;  // nullptr: no file
    const char* update_env;
    std::optional<std::string> updated;
    bool rewritten;
  };
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt, true},
      {R"({"lastVersion": "0.3.15", "beta": true})", nullptr, "0.3.16", true},
      {R"({"lastVersion": "0.4.0"})", "OFF", "0.3.16", true},
      {R"({"lastVersion":"0.3.16"})", nullptr, std::nullopt, false},
      {R"({"lastVersion": "0.3.15"})", "off", std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempFolder dir{"zelvo-update-"};
    ScopedEnv env("ZELVO_UPDATE", c.update_env);
    if (c.file) {
      ASSERT_TRUE(write_file_atomic(dir.path / "update.json", c.file));
    }
    auto update = new_update_state(shell, dir.path, {});
    EXPECT_EQ(update->updated, c.updated) << (c.file ? c.file : "no file");
    flush_state_files(seconds(10));  // the start's save runs on the saves' thread
    auto text = read_file(dir.path / "update.json");
    if (c.rewritten) {
      ASSERT_TRUE(text);
      auto prefs = parse_prefs(*text);
      EXPECT_EQ(prefs.last_version, "0.3.16");
      EXPECT_EQ(*text, render_prefs(prefs));
    } else if (c.file) {
      EXPECT_EQ(*text, c.file);
    } else {
      EXPECT_FALSE(text);
    }
    auto event = update_status_event(*update);
    EXPECT_EQ(event["enabled"], c.update_env == nullptr || std::string(c.update_env) != "off");
    EXPECT_EQ(event["updated"], c.updated ? json(*c.updated) : json(nullptr));
  }
}

TEST(UpdateVersion, DiffersUnlessAllFivePartsMatch) {
  EXPECT_FALSE(version_differs("0.3.16", "0.3.16"));
  EXPECT_FALSE(version_differs("1.2.3-rc.1+b.5", "1.2.3-rc.1+b.5"));
  for (auto remote : {"0.3.17", "0.3.15", "0.3.16+build.2", "0.3.16-beta", "1.0.0", "0.3.16.1", "v0.3.16", "0.03.16", ""})
    EXPECT_TRUE(version_differs("0.3.16", remote)) << remote;
  for (auto bad : {"1.2", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "01.2.3", "1.2.3-a_b", "-1.2.3"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  EXPECT_TRUE(parse_semver("1.2.3-0a.1+001"));
}

TEST(UpdateSchedule, SlotsFollowParisTime) {
  auto paris = UpdateZone::load();
  ASSERT_FALSE(paris.is_fixed()) << "the system has no Europe/Paris";
  // Winter: Paris is UTC+1, so 10:00 Paris is 09:00 UTC.
  struct Case {
    SysTime now;
    SysTime slot;
  };
  const Case cases[] = {
      {utc(2026, 1, 15, 8), utc(2026, 1, 14, 19)},        // 09:00: yesterday 20:00
      {utc(2026, 1, 15, 9), utc(2026, 1, 15, 9)},         // 10:00 sharp
      {utc(2026, 1, 15, 16), utc(2026, 1, 15, 15)},       // 17:00
      {utc(2026, 1, 15, 22, 59), utc(2026, 1, 15, 19)},   // 23:59
      {utc(2026, 1, 1, 0), utc(2025, 12, 31, 19)},        // 01:00 on New Year's day
      {utc(2026, 7, 15, 8), utc(2026, 7, 15, 8)},         // summer: 10:00 CEST is 08:00 UTC
      {utc(2026, 3, 29, 7), utc(2026, 3, 28, 19)},        // the spring-forward morning, 09:00 CEST
  };
  for (const auto& c : cases) EXPECT_EQ(latest_slot(c.now, paris), c.slot) << secs(c.now);

  // Without the zone the offset is +01:00 all year: in summer the slots fall an hour later.
  auto fixed = UpdateZone::load("Nowhere/Missing");
  EXPECT_TRUE(fixed.is_fixed());
  EXPECT_EQ(latest_slot(utc(2026, 7, 15, 12), fixed), utc(2026, 7, 15, 9));  // 11:00 CEST
  EXPECT_EQ(latest_slot(utc(2026, 7, 15, 20), fixed), utc(2026, 7, 15, 19)); // 21:00 CEST
}

TEST(UpdateSchedule, DueWhenTheLastCheckPrecedesTheSlot) {
  auto paris = UpdateZone::load();
  struct Case {
    std::optional<std::int64_t> last;
    SysTime now;
    bool due;
  };
  const Case cases[] = {
      {std::nullopt, utc(2026, 1, 15, 12), true},
      {secs(utc(2026, 1, 14, 20)), utc(2026, 1, 15, 8), false},  // 09:00, checked yesterday 21:00
      {secs(utc(2026, 1, 14, 20)), utc(2026, 1, 15, 9), true},   // the first pass at 10:00
      {secs(utc(2026, 1, 14, 18)), utc(2026, 1, 15, 8), true},   // 09:00, checked yesterday 19:00
      {secs(utc(2026, 1, 15, 15)), utc(2026, 1, 15, 16), false}, // checked at 16:00:00 sharp
      {secs(utc(2026, 1, 15, 15)) - 1, utc(2026, 1, 15, 16), true},
      {-377705023202, utc(2026, 1, 15, 12), true},
      {253402207201, utc(2026, 1, 15, 12), true},
      {253402207200, utc(2026, 1, 15, 12), false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_is_due(c.last, c.now, paris), c.due) << (c.last ? *c.last : -1);
}

TEST(UpdateSchedule, QuietMomentNeedsNoRecentCallAndAnIdleUser) {
  const std::uint64_t now = 10'000'000'000;
  const std::uint64_t hour = 3'600'000;
  struct Case {
    QuietLook look;
    bool quiet;
  };
  const Case cases[] = {
      {{false, std::nullopt, 600.0}, true},
      {{true, std::nullopt, 600.0}, false},
      {{false, now - (2 * hour - 60'000), 600.0}, false},  // ended 1 h 59 min ago
      {{false, now - 2 * hour, 600.0}, true},
      {{false, now + hour, 600.0}, false},                  // an end in the future is 0 ms ago
      {{false, std::nullopt, 299.0}, false},
      {{false, std::nullopt, 300.0}, true},
      {{false, std::nullopt, std::nullopt}, false},         // no idle source
  };
  for (const auto& c : cases) EXPECT_EQ(is_quiet(now, c.look), c.quiet);
}

// The access tests run as the given user in a child, so they hold when the suite runs as root.
TEST(UpdateBundle, SelfUpdateNeedsTheBundleAndItsFolderWritable) {
  TempFolder dir{"/tmp/zelvo-update-"};  // where the other user can reach it, whatever TMPDIR says
  auto apps = dir.path / "Apps";
  auto exe = apps / "Zelvo.app/bin/zelvo";
  fs::create_directories(exe.parent_path());
  ASSERT_TRUE(write_file_atomic(exe, "#!/bin/sh\n"));
  EXPECT_EQ(find_bundle(exe), apps / "Zelvo.app");
  EXPECT_EQ(find_bundle(dir.path / "bin/.app/zelvo"), std::nullopt);
  EXPECT_EQ(find_bundle(dir.path / "x.APP/zelvo"), std::nullopt);
  EXPECT_FALSE(can_self_update_at(dir.path / "bin/zelvo"));

  auto as_other_user = [&](const fs::path& executable) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
      ::_exit(can_self_update_at(executable) ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
  };
  fs::permissions(dir.path, fs::perms::all);
  fs::permissions(apps, fs::perms::all);
  fs::permissions(apps / "Zelvo.app", fs::perms::all);
  EXPECT_EQ(as_other_user(exe), 1);
  fs::permissions(apps / "Zelvo.app", fs::perms::owner_all);  // another user's bundle
  EXPECT_EQ(as_other_user(exe), 0);
  fs::permissions(apps / "Zelvo.app", fs::perms::all);
  fs::permissions(apps, fs::perms::owner_all | fs::perms::others_exec);  // the folder holding it
  EXPECT_EQ(as_other_user(exe), 0);
}

TEST(UpdateQuit, TakesTheWaitingUpdateOnlyWhenItsLockIsFree) {
  HeadlessShell shell;
  TempFolder dir{"zelvo-update-"};
  auto update = new_update_state(shell, dir.path, {});
  update->downloaded = DownloadedUpdate{Release{"0.3.17", std::nullopt, "https://x", "sig"}, "package"};
  {
    auto held = update->downloaded_lock.try_lock();
    ASSERT_TRUE(held);
    install_on_quit(*update);  // a check is storing it at this instant: left alone
    EXPECT_TRUE(update->downloaded);
  }
  // The test executable lies in no *.app folder: the update is dropped, nothing installed.
  ::testing::internal::CaptureStderr();
  install_on_quit(*update);
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(update->downloaded);
  EXPECT_FALSE(update->downloaded_lock.is_locked());
  EXPECT_EQ(log, "[zelvo] update: can't replace the app without a password, not installing on quit\n");
  flush_state_files(seconds(10));  // the start's record of the version, before its folder goes
}

namespace {

struct Stop {};

boost::asio::awaitable<bool> answer(bool value) { co_return value; }
boost::asio::awaitable<void> nothing() { co_return; }

// A wall clock that moves only when the loop pauses.
struct FakeWallClock : Clock {
  std::uint64_t ms = 0;
  std::uint64_t wall_ms() const override { return ms; }
};

// The update loop with every outside part replaced: checks answer from a list, pauses move
// the clock and end the loop after `passes` of them.
struct LoopRig {
  HeadlessShell shell;
  Runtime runtime{1};
  TempFolder dir{"zelvo-update-"};
  ScopedEnv updates{"ZELVO_UPDATE", nullptr};
  std::shared_ptr<FakeWallClock> clock = std::make_shared<FakeWallClock>();
  std::shared_ptr<AppState> state;
  std::shared_ptr<UpdateState> update;
  std::vector<bool> outcomes;  // of the checks, in order; past the end: true
  bool downloads = false;      // a good check leaves an update waiting
  bool can_install = true;
  bool install_succeeds = false;
  std::optional<double> idle = 600.0;
  int checks = 0, installs = 0, idle_asks = 0;
  std::vector<milliseconds> pauses;
  std::optional<UpdateZone> zone;

  LoopRig() {
    state = std::make_shared<AppState>(shell, runtime, dir.path, dir.path / "Zelvo", false);
    state->clock = clock;
    update = new_update_state(shell, dir.path, {});
    state->update = update;
  }
  // The start's record of the version is written before its folder goes.
  ~LoopRig() { flush_state_files(seconds(10)); }

  void set_last_check(std::optional<std::int64_t> at) {
    update->prefs.with([&](Prefs& p) { p.last_check = at; });
  }

  // Runs the loop until it has paused `passes` times (or ended); returns the log.
  std::string run(std::size_t passes) {
    UpdateLoopParts parts;
    parts.zone = zone;
    parts.idle = [this] {
      ++idle_asks;
      return idle;
    };
    parts.can_install = [this] { return can_install; };
    parts.check = [this] {
      bool ok = static_cast<std::size_t>(checks) < outcomes.size() ? outcomes[static_cast<std::size_t>(checks)] : true;
      ++checks;
      if (ok) {
        set_last_check(static_cast<std::int64_t>(clock->ms / 1000));
        if (downloads) update->ready.with([](std::optional<ReadyUpdate>& r) { r = ReadyUpdate{"0.3.17", ""}; });
      }
      return answer(ok);
    };
    parts.install = [this] {
      ++installs;
      update->ready.with([](std::optional<ReadyUpdate>& r) { r.reset(); });
      return answer(install_succeeds);
    };
    parts.pause = [this, passes](milliseconds length) {
      pauses.push_back(length);
      if (pauses.size() >= passes) throw Stop{};
      clock->ms += static_cast<std::uint64_t>(length.count());
      return nothing();
    };
    boost::asio::io_context io;
    bool stopped = false;
    ::testing::internal::CaptureStderr();
    boost::asio::co_spawn(io, update_loop(update, state, std::move(parts)), [&](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const Stop&) {
        stopped = true;
      }
    });
    io.run();
    flush_state_files(seconds(10));  // the saves' thread has let go of `io` before it goes
    auto log = ::testing::internal::GetCapturedStderr();
    (void)stopped;
    return log;
  }
};

const milliseconds kPause = minutes(1), kFailedPause = minutes(15);

std::uint64_t ms_of(SysTime t) { return static_cast<std::uint64_t>(duration_cast<milliseconds>(t.time_since_epoch()).count()); }

}  // namespace

TEST(UpdateLoop, FailedChecksAreRetriedEveryFifteenMinutesThenEveryMinuteIsALook) {
  LoopRig rig;
  rig.clock->ms = ms_of(utc(2026, 1, 15, 15));  // 16:00 in Paris
  rig.set_last_check(secs(utc(2026, 1, 15, 8)));
  rig.outcomes = {false, false, true};
  rig.run(6);
  // Due at 16:00; failed at 16:00 and 16:15, good at 16:30; after that nothing is due.
  EXPECT_EQ(rig.pauses, (std::vector<milliseconds>{kFailedPause, kFailedPause, kPause, kPause, kPause, kPause}));
  EXPECT_EQ(rig.checks, 3);
  EXPECT_EQ(rig.update->prefs.copy().last_check, secs(utc(2026, 1, 15, 15, 30)));
  EXPECT_EQ(rig.idle_asks, 0) << "the idle time is asked only while an update waits";
}

TEST(UpdateLoop, InstallsAtAQuietMomentOnlyWhenTheBundleCanBeReplaced) {
  struct Case {
    const char* what;
    bool can_install;
    bool in_call;
    std::optional<double> idle;
    bool install_succeeds;
    int installs;
  };
  const Case cases[] = {
      {"quiet, writable", true, false, 600.0, true, 1},
      {"quiet, the install fails and the loop goes on", true, false, 600.0, false, 1},
      {"the folder cannot be written", false, false, 600.0, true, 0},
      {"in a call", true, true, 600.0, true, 0},
      {"the user is at the keyboard", true, false, 10.0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopRig rig;
    rig.clock->ms = ms_of(utc(2026, 1, 15, 15));
    rig.downloads = true;
    rig.can_install = c.can_install;
    rig.install_succeeds = c.install_succeeds;
    rig.idle = c.idle;
    rig.state->in_call = c.in_call;
    auto log = rig.run(3);
    EXPECT_EQ(rig.checks, 1);
    EXPECT_EQ(rig.installs, c.installs);
    EXPECT_EQ(log, c.installs ? "[zelvo] update: quiet moment\n" : "");
    if (c.installs && c.install_succeeds) {
      EXPECT_TRUE(rig.pauses.empty()) << "a successful install ends the loop: the application restarts";
    } else {
      // The update still waits (or was dropped by the failed install): every pass looks again.
      EXPECT_EQ(rig.pauses.size(), 3u);
      EXPECT_EQ(rig.idle_asks, c.installs ? 1 : 3);
    }
  }
}

TEST(UpdateLoop, OnlyUpdateNowOneChecksAtStart) {
  for (const char* value : {"1", "0", "true", "", " 1", "1 ", "11"}) {
    SCOPED_TRACE(value);
    LoopRig rig;
    ScopedEnv now("ZELVO_UPDATE_NOW", value);
    rig.clock->ms = ms_of(utc(2026, 1, 15, 15, 30));
    rig.set_last_check(secs(utc(2026, 1, 15, 15, 10)));  // after the 16:00 slot: not due
    rig.run(1);
    EXPECT_EQ(rig.checks, std::string(value) == "1" ? 1 : 0);
  }
  LoopRig off;
  ScopedEnv updates("ZELVO_UPDATE", "off");
  ScopedEnv now("ZELVO_UPDATE_NOW", "1");
  off.run(1);
  EXPECT_EQ(off.checks, 0);
  EXPECT_TRUE(off.pauses.empty());
}

TEST(UpdateLoop, WithoutParisTheZoneIsOneHourEastAllYear) {
  auto fixed = UpdateZone::load("Nowhere/Missing");
  ASSERT_TRUE(fixed.is_fixed());
  // Local midnight is 23:00 UTC: on both sides of it the latest slot is 20:00 local.
  EXPECT_EQ(latest_slot(utc(2026, 7, 15, 22, 59, 59), fixed), utc(2026, 7, 15, 19));
  EXPECT_EQ(latest_slot(utc(2026, 7, 15, 23), fixed), utc(2026, 7, 15, 19));
  EXPECT_EQ(latest_slot(utc(2026, 12, 31, 23), fixed), utc(2026, 12, 31, 19));  // into the new year
  EXPECT_EQ(latest_slot(utc(2026, 7, 16, 8, 59, 59), fixed), utc(2026, 7, 15, 19));
  EXPECT_EQ(latest_slot(utc(2026, 7, 16, 9), fixed), utc(2026, 7, 16, 9));

  // In summer at 08:30 UTC, Paris (10:30) is past its 10:00 slot and the fixed zone (09:30) is not.
  for (bool paris : {true, false}) {
    SCOPED_TRACE(paris ? "Paris" : "fixed");
    LoopRig rig;
    if (!paris) rig.zone = fixed;
    rig.clock->ms = ms_of(utc(2026, 7, 16, 8, 30));
    rig.set_last_check(secs(utc(2026, 7, 15, 20)));
    rig.run(1);
    EXPECT_EQ(rig.checks, paris ? 1 : 0);
  }
}

TEST(UpdatePrefs, AVersionThatDidNotStartIsHeldBackThroughSaves) {
  TempFolder dir{"zelvo-failed-"};
  const auto file = dir.path / "update.json";
  ASSERT_TRUE(write_file_atomic(file, update_file_text(Prefs{true, 5, "0.3.17"}, dir.path)));
  ASSERT_TRUE(record_failed_update(dir.path, "0.3.17", "it ended before it had started", APP_VERSION));
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  auto failed = read_failed_update(dir.path, now);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->version, "0.3.17");
  EXPECT_EQ(failed->reason, "it ended before it had started");
  EXPECT_LE(std::abs(failed->at - now), 5);
  // The running version was put back: it is the one that ran last, and the rest stays.
  EXPECT_EQ(load_prefs(dir.path), (Prefs{true, 5, std::string(APP_VERSION)}));
  // Later saves of the preferences keep the record while it holds, and drop it after.
  ASSERT_TRUE(write_file_atomic(file, update_file_text(Prefs{true, 6, "0.3.16"}, dir.path)));
  EXPECT_EQ(read_failed_update(dir.path, now), failed);
  EXPECT_EQ(read_failed_update(dir.path, now + kFailedUpdateHoldSeconds), std::nullopt);
  const std::string text = *read_file(file);
  EXPECT_EQ(text.substr(0, text.find("  \"failedUpdate\"")),
            "{\n  \"beta\": true,\n  \"lastCheck\": 6,\n  \"lastVersion\": \"0.3.16\",\n");

  // An older record of a version that stayed in place is still read as one.
  ASSERT_TRUE(write_file_atomic(file, fmt::format(R"({{"failedUpdate": {{"version": "0.3.17", "reason": "x", "at": {}, "restored": false}}}})", now)));
  EXPECT_EQ(read_failed_update(dir.path, now).value_or(FailedUpdate{}).restored, false);
  // A record that can't be written says so: the watcher logs it instead of believing it held.
  {
    TempFolder blocked{"zelvo-failed-"};
    fs::create_directory(blocked.path / "update.json");
    auto recorded = record_failed_update(blocked.path, "0.3.17", "x", APP_VERSION);
    ASSERT_FALSE(recorded);
    EXPECT_TRUE(recorded.error().message().starts_with("can't save ")) << recorded.error().detail();
  }

  for (const char* broken : {R"({"failedUpdate": "0.3.17"})", R"({"failedUpdate": {"version": "0.3.17", "reason": "x"}})",
                             R"({"failedUpdate": {"version": 3, "reason": "x", "at": 1}})",
                             R"({"failedUpdate": {"version": "0.3.17", "reason": "x", "at": 1.5}})"}) {
    ASSERT_TRUE(write_file_atomic(file, broken));
    EXPECT_EQ(read_failed_update(dir.path, 1), std::nullopt) << broken;
  }
}

// At start (the version recorded) the failure is logged and the run goes on with the values in
// memory; a later save gives its failure to the caller, which tells the pages.
TEST(UpdatePrefs, AFailedSaveIsLoggedAtStartAndReturnedLater) {
  HeadlessShell shell;
  TempFolder dir{"zelvo-update-"};
  ScopedEnv updates("ZELVO_UPDATE", nullptr);
  fs::create_directory(dir.path / "update.json");  // nothing can be renamed over it
  const std::string line = fmt::format("[zelvo] can't save {}: ", (dir.path / "update.json").string());
  ::testing::internal::CaptureStderr();
  auto update = new_update_state(shell, dir.path, {});
  flush_state_files(seconds(10));
  update->prefs.with([](Prefs& p) { p.beta = true; });
  boost::asio::io_context io;
  std::optional<Result<>> saved;
  boost::asio::co_spawn(io, save_prefs(update), [&](std::exception_ptr, Result<> r) { saved = std::move(r); });
  io.run();
  flush_state_files(seconds(10));  // the saves' thread has let go of `io` before it goes
  const auto log = ::testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  ASSERT_TRUE(saved);
  EXPECT_FALSE(*saved);
  EXPECT_EQ(update->prefs.copy(), (Prefs{true, std::nullopt, std::string(APP_VERSION)}));
}

TEST(UpdateCheck, ACheckCancelledWhileItWaitsItsTurnIsNoLongerCounted) {
  LoopRig rig;
  auto running = rig.update->check_lock.try_lock();  // another check holds it
  auto ended = zelvo::testing::cancel_in_wait(check_for_update(rig.update, rig.state));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(is_cancellation(*ended));
  // A count left behind would merge every later check into this one, which never runs.
  EXPECT_EQ(rig.update->checks_waiting.with([](int& n) { return n; }), 0);
  running.reset();
  EXPECT_FALSE(rig.update->check_lock.is_locked());
}
