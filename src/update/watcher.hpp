// Watching a new version's first start after an update's restart. A version that crashes or
// hangs cannot help itself, so the old process leaves a watcher behind (its own executable,
// run from the kept previous bundle): once the new version says it has started, the watcher
// removes the previous bundle; when it ends first, or has not said so within the limit, the
// watcher puts the previous bundle back, records why in update.json and the log, and starts it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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
};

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

enum class StartOutcome { started, ended, timed_out };
// Waits for "started" on `confirm_fd`, for process `pid` to end (through `pidfd` where there
// is one, else by looking every 100 ms), or for the limit.
StartOutcome wait_for_start(int confirm_fd, pid_t pid, int pidfd, std::chrono::milliseconds limit);

// A version that was installed but did not start, so the previous one was put back. It is
// kept in update.json as "failedUpdate" (beside the preferences, by state.cpp) for as long as
// it is held back from checks.
struct FailedUpdate {
  std::string version;
  std::string reason;
  std::int64_t at = 0;  // Unix seconds
  bool operator==(const FailedUpdate&) const = default;
};
inline constexpr std::int64_t kFailedUpdateHoldSeconds = 24 * 3600;

// The record in update.json, when there is one and it is still held back at `now`.
std::optional<FailedUpdate> read_failed_update(const std::filesystem::path& data_dir, std::int64_t now);
// Records that `version` did not start, and why, with the time; the version that runs next is
// the running one, put back, so it is the one that ran last.
void record_failed_update(const std::filesystem::path& data_dir, const std::string& version,
                          const std::string& reason);

}  // namespace zelvo
