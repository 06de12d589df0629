// update.json, the start-of-run bookkeeping, versions and the quiet moment's rules.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <date/date.h>

#include "platform/headless_shell.hpp"
#include "update/bundle.hpp"
#include "update/check.hpp"
#include "update/schedule.hpp"
#include "update/state.hpp"
#include "update/version.hpp"
#include "util/files.hpp"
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
}
