// The first start of a staged update, watched. A version that crashes or hangs cannot help
// itself, so the process that starts it leaves a watcher behind (the installed executable):
// the staged version has proven itself when it has served its page and still runs when the
// watch ends, or when it quit cleanly after serving. Only then does the staged copy trade
// places with the installed bundle; otherwise the copy goes, update.json records why, and the
// installed version, never touched, starts again. A watcher can be killed and a power cut
// ends it, so the update is also on the disk (PendingUpdate), behind a lock that the
// installation, then the watcher, holds: whatever starts next from the bundle completes it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/install.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace zelvo {

struct StartWatch {
  pid_t pid = -1;                    // the process that becomes the staged version
  std::filesystem::path bundle;      // the installed bundle, never touched until the trade
  std::filesystem::path staged;      // the staged copy beside it
  std::filesystem::path executable;  // relative to either
  std::filesystem::path data_dir;    // where update.json and the record live
  std::string version;               // the staged version
  std::string installed_version;
  std::chrono::milliseconds limit{60'000};  // the watch
  std::uint16_t port = 0;            // where the staged version serves its page; 0: its word counts
};

// Where an update stands, as the disk keeps it from staging until it is installed or dropped.
enum class PendingState { staged, watching, proven };
struct PendingUpdate {
  std::string version;            // the staged version
  std::string installed_version;  // the one at the bundle's path when it was staged
  std::filesystem::path bundle;
  std::filesystem::path staged;
  std::filesystem::path executable;  // relative to either
  PendingState state = PendingState::staged;
  pid_t pid = 0;  // watching: the watched start
  bool operator==(const PendingUpdate&) const = default;
};
// Written through a synced temporary file and rename; the result says whether it is on the disk.
Result<> write_pending_update(const std::filesystem::path& data_dir, const PendingUpdate& pending);
// The record when it is whole; a record that is not is reported through `damaged`.
std::optional<PendingUpdate> read_pending_update(const std::filesystem::path& data_dir, bool* damaged = nullptr);
Result<> clear_pending_update(const std::filesystem::path& data_dir);
// The record's lock, waited for unless `wait` is false: held from a read of the record to
// its completion.
Result<UniqueFd> lock_pending_update(const std::filesystem::path& data_dir, bool wait = true);

// The installation, once the record is written: keeps the lock until the staged version's
// start is handed to its watcher, or until the process ends.
void hold_pending_lock(UniqueFd lock);
UniqueFd take_pending_lock();

// At start, before anything binds or starts: completes the record of an update of the bundle
// that `executable` runs from, by this start's own version. A staged update waiting for its
// first start is started watched, and a half-done trade is finished (both do not return).
// Nothing happens in the watched start itself. `limit` is the watch of a start it begins.
void complete_pending_update(const std::filesystem::path& data_dir, const std::filesystem::path& executable,
                             std::chrono::milliseconds limit);
// The port the watch looks at: this start's, or 0 under ZELVO_PORT=0, where the staged
// version binds one of its own and only its word counts.
std::uint16_t start_watch_port();

// Leaves the watcher behind, handing it `lock`, and becomes the staged version. Where no
// watcher can be left, the staged copy goes and the installed version starts again.
[[noreturn]] void start_staged(const StartWatch& watch, UniqueFd lock);
// The environment variable that hands the watch's pipe to the staged version.
inline constexpr const char* kStartWatchVariable = "ZELVO_UPDATE_WATCH_FD";

// The entry's first step: when this process was started as a watcher, it watches and never
// returns; otherwise nothing happens. `limits` are those of the trade.
void watch_start_if_asked(int argc, char** argv, const InstallLimits& limits = {});

// The staged version, at start and before any child is started: takes the pipe out of the
// environment. True when a watcher waits for this process.
bool claim_start_watch();
// The staged version, once its set-up has finished and its server listens.
void confirm_started();
// The staged version, at its ordinary exit: a quit after serving proves it as well.
void confirm_quit();

// What the watch saw: proven, or why not.
struct WatchVerdict {
  bool proven = false;
  bool running = false;  // still running at the end (to be ended when not proven)
  std::string reason;    // when not proven
};
// Watches process `pid` for `limit`: its word on `confirm_fd` ("started", "quit"), its end
// (through `pidfd` where there is one, else by looking every 100 ms) and, when `port` is not
// 0, HTTP answers on 127.0.0.1:`port` (without a port its word that it started counts as
// serving).
WatchVerdict watch_first_start(int confirm_fd, pid_t pid, int pidfd, std::chrono::milliseconds limit,
                               std::uint16_t port = 0);
// Whether something answers HTTP on 127.0.0.1:`port` within `limit`.
bool serves_http(std::uint16_t port, std::chrono::milliseconds limit);

// A version that was staged but did not prove itself, so the installed one stayed. It is
// kept in update.json as "failedUpdate" (beside the preferences, by state.cpp) for as long as
// it is held back from checks.
struct FailedUpdate {
  std::string version;
  std::string reason;
  std::int64_t at = 0;  // Unix seconds
  bool restored = true;  // false (older records only): the failed version stayed in place
  bool operator==(const FailedUpdate&) const = default;
};
inline constexpr std::int64_t kFailedUpdateHoldSeconds = 24 * 3600;

// The record in update.json, when there is one and it is still held back at `now`.
std::optional<FailedUpdate> read_failed_update(const std::filesystem::path& data_dir, std::int64_t now);
// Records that `version` did not prove itself, and why, with the time; `running`, the
// installed version, is the one that ran last.
Result<> record_failed_update(const std::filesystem::path& data_dir, const std::string& version,
                              const std::string& reason, const std::string& running);

}  // namespace zelvo
