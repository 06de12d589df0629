// Watching a new version's first start after an update's restart. A version that crashes or
// hangs cannot help itself, so the old process leaves a watcher behind (its own executable,
// run from the kept previous bundle): once the new version says it has started, or serves its
// page, the watcher removes the previous bundle; when it ends first, or has not started within
// the limit, the watcher puts the previous bundle back, records why in update.json and the
// log, and starts it. A watcher can be killed and a power cut ends it, so the watch is also
// on the disk (PendingStart): whatever starts next from the bundle completes it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace zelvo {

struct StartWatch {
  pid_t pid = -1;                    // the process that becomes the new version
  std::filesystem::path bundle;
  std::filesystem::path previous;    // the kept previous bundle beside it
  std::filesystem::path executable;  // the executable, relative to either bundle
  std::filesystem::path data_dir;    // where update.json lives
  std::string version;               // the new version
  std::chrono::milliseconds limit{60'000};  // for the new version to say it has started
  std::uint16_t port = 0;            // where the new version serves its page; 0: not looked at
};

// The watch as it is kept on the disk, in the data folder, from before the restart until the
// new version has started or the previous one is back.
struct PendingStart {
  std::string version;           // the new version
  std::string previous_version;  // the one kept beside it
  std::filesystem::path bundle;
  std::filesystem::path previous;
  std::filesystem::path executable;  // relative to either bundle
  std::int64_t deadline_ms = 0;      // Unix milliseconds: unconfirmed after this, it failed
  bool operator==(const PendingStart&) const = default;
};
// Written through a synced temporary file and rename; the result says whether it is on the disk.
Result<> write_pending_start(const std::filesystem::path& data_dir, const PendingStart& pending);
std::optional<PendingStart> read_pending_start(const std::filesystem::path& data_dir);
Result<> clear_pending_start(const std::filesystem::path& data_dir);

// At start, before leftovers beside the bundle are removed: completes a pending watch of the
// bundle that `executable` runs from. Unconfirmed past its deadline and with no watcher left,
// the previous bundle is put back and started (this does not return then); within it, this
// process is the new version and confirm_started() completes the watch. The result is the
// previous bundle that must stay, if any.
std::optional<std::filesystem::path> complete_pending_start(const std::filesystem::path& data_dir,
                                                            const std::filesystem::path& executable);

// The old process, right before the restart's exec: starts the watcher and returns the end of
// the pipe through which the new version will say it has started.
Result<UniqueFd> leave_start_watcher(const StartWatch& watch);
// The environment variable that hands that descriptor's number to the new version.
inline constexpr const char* kStartWatchVariable = "ZELVO_UPDATE_WATCH_FD";

// The entry's first step: when this process was started as a watcher, it watches and never
// returns; otherwise nothing happens.
void watch_start_if_asked(int argc, char** argv);

// The new version, at start and before any child is started: takes the descriptor out of the
// environment. True when a watcher waits for this process.
bool claim_start_watch();
// The new version, once its set-up has finished and its server listens.
void confirm_started();

enum class StartOutcome { started, serving, ended, timed_out };
// Waits for "started" on `confirm_fd`, for process `pid` to end (through `pidfd` where there
// is one, else by looking every 100 ms), for an HTTP answer on 127.0.0.1:`port` (when not 0;
// a release that serves its page has started, whether it says so or not), or for the limit.
StartOutcome wait_for_start(int confirm_fd, pid_t pid, int pidfd, std::chrono::milliseconds limit,
                            std::uint16_t port = 0);
// Whether something answers HTTP on 127.0.0.1:`port` within `limit`.
bool serves_http(std::uint16_t port, std::chrono::milliseconds limit);

// A version that was installed but did not start, so the previous one was put back. It is
// kept in update.json as "failedUpdate" (beside the preferences, by state.cpp) for as long as
// it is held back from checks.
struct FailedUpdate {
  std::string version;
  std::string reason;
  std::int64_t at = 0;  // Unix seconds
  bool restored = true;  // false: the previous version could not be put back, so this one stayed
  bool operator==(const FailedUpdate&) const = default;
};
inline constexpr std::int64_t kFailedUpdateHoldSeconds = 24 * 3600;

// The record in update.json, when there is one and it is still held back at `now`.
std::optional<FailedUpdate> read_failed_update(const std::filesystem::path& data_dir, std::int64_t now);
// Records that `version` did not start, and why, with the time; the version that runs next is
// `running` (put back, unless `restored` is false), so it is the one that ran last.
Result<> record_failed_update(const std::filesystem::path& data_dir, const std::string& version,
                              const std::string& reason, const std::string& running, bool restored = true);

}  // namespace zelvo
