// The update check and the installations.
#include "update/check.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>
#include <ctime>
#include <optional>
#include <utility>
#include <unistd.h>

#include <fmt/format.h>

#include "app.hpp"
#include "identity.hpp"
#include "save_report.hpp"
#include "update/bundle.hpp"
#include "update/state.hpp"
#include "update/install.hpp"
#include "update/watcher.hpp"
#include "util/async_mutex.hpp"
#include "util/guarded.hpp"
#include "util/task.hpp"
#include "util/blocking.hpp"
#include "util/log.hpp"
#include "util/scope_exit.hpp"

namespace zelvo {

namespace asio = boost::asio;

namespace {

// On quit only the package's "--version" is asked before it is staged, so the quit stays quick.
constexpr std::chrono::milliseconds kQuitVersionLimit{10'000};

// The installation's side of the update state, one per process as the bundle is: checks wait
// for a running installation, and one that began before it does not offer its version.
struct Installation {
  AsyncMutex lock;                                // held while an installation runs
  Guarded<std::optional<std::string>> version;    // the version being installed
  std::atomic<bool> restarting{false};            // installed: what waited for the lock has nothing to do
};
Installation& installation() {
  static Installation one;
  return one;
}

// A version put back after it did not start is held back for a while.
std::optional<FailedUpdate> held_back(UpdateState& update, const std::string& version) {
  auto failed = read_failed_update(update.data_dir, static_cast<std::int64_t>(std::time(nullptr)));
  if (!failed || failed->version != version) return std::nullopt;
  return failed;
}

// Stages the release beside the running bundle and records it, keeping the record's lock
// until the staged version's first start is handed to its watcher (or until the process
// ends, on quit, where it is not waited for). The bundle itself is not touched. Blocking.
Result<StartWatch> stage_release(const Release& release, std::string_view package, const InstallLimits& limits,
                                 const std::filesystem::path& data_dir, bool on_quit = false) {
  const auto exe = running_executable();
  if (!exe) return failure("can't tell where the application is installed");
  auto bundle = find_bundle(*exe);
  if (!bundle) return failure(fmt::format("{} is not inside an application folder (*.app)", exe->string()));
  auto staged = stage_package(package, *bundle, *exe, release.version, limits);
  if (!staged) return failure(staged.error());
  StartWatch watch;
  watch.pid = ::getpid();
  watch.bundle = *bundle;
  watch.staged = std::move(*staged);
  watch.executable = exe->lexically_relative(*bundle);
  watch.data_dir = data_dir;
  watch.version = release.version;
  watch.installed_version = APP_VERSION;
  watch.limit = limits.first_start_limit;
  watch.port = start_watch_port();
  if (limits.on_step) limits.on_step("record");
  auto lock = lock_pending_update(data_dir, !on_quit);
  Result<> written = lock ? write_pending_update(data_dir, PendingUpdate{watch.version, watch.installed_version, watch.bundle,
                                                                      watch.staged, watch.executable,
                                                                      PendingState::staged, 0})
                          : failure(lock.error());
  if (!written) {
    remove_staged(watch.staged);
    return failure(std::move(written.error()).context("can't keep the watch of the new version's start"));
  }
  hold_pending_lock(std::move(*lock));
  if (limits.on_step) limits.on_step("recorded");
  return watch;
}

// What a check found, or why it stopped early.
struct CheckOutcome {
  UpdateStatus status;  // "latest" or none on success
};

// On the disk before the status that ends the check goes out; a time that could not be saved
// is not kept either, so what the run goes by is what the next start reads.
asio::awaitable<void> record_check(std::shared_ptr<UpdateState> update, std::shared_ptr<AppState> state) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  auto before = update->prefs.with([&](Prefs& p) { return std::exchange(p.last_check, now); });
  auto written = co_await save_prefs(update);
  if (!saved_or_reported(state->hub, update->data_dir / "update.json", written,
                         "The time of the last update check stays as it was."))
    update->prefs.with([&](Prefs& p) {
      if (p.last_check == now) p.last_check = before;
    });
}

// Steps from the checker to the stored update; an error is the check's failure.
asio::awaitable<Result<CheckOutcome>> run_check(std::shared_ptr<UpdateState> update, std::shared_ptr<AppState> state,
                                                bool beta) {
  const std::string channel = beta ? "beta" : "stable";
  auto checker = UpdateChecker::make(update->settings, fmt::format("{}/{}.json", update->settings.base_url, channel),
                                     APP_VERSION);
  if (!checker) co_return failure(checker.error());
  // Named first: GCC 12 destroys a closure given as a prvalue to a coroutine inside co_await twice.
  auto check = [&c = *checker] { return c.check(); };
  auto found = co_await run_blocking(state->blocking(), std::move(check));
  if (!found) co_return failure(found.error());
  if (!*found) co_return CheckOutcome{"latest"};
  Release release = std::move(**found);

  bool waiting = update->ready.with([&](std::optional<ReadyUpdate>& r) { return r && r->version == release.version; });
  // A check that began before an installation does not offer the version being installed.
  bool being_installed = installation().version.with([&](auto& v) { return v == release.version; });
  if (waiting || being_installed) co_return CheckOutcome{std::nullopt};
  if (auto failed = held_back(*update, release.version)) {
    log_line(fmt::format("update: not offering {} again yet: it did not start ({})", release.version, failed->reason));
    // Not "latest": a newer version exists, and the page says why it is not offered.
    co_return CheckOutcome{std::nullopt};
  }

  log_line(fmt::format("update: downloading {} ({})", release.version, channel));
  set_update_status(*update, *state, "downloading");
  auto download = [&c = *checker, &release] { return c.download(release); };
  auto package = co_await run_blocking(state->blocking(), std::move(download));
  if (!package) co_return failure(package.error());

  bool same_channel = update->prefs.with([&](Prefs& p) { return p.beta == beta; });
  if (!same_channel) co_return CheckOutcome{std::nullopt};  // switched during the download: dropped
  ReadyUpdate ready{release.version, release.notes.value_or("")};
  {
    auto guard = co_await update->downloaded_lock.lock();
    update->downloaded = DownloadedUpdate{std::move(release), std::move(*package)};
  }
  update->ready.with([&](std::optional<ReadyUpdate>& r) { r = std::move(ready); });
  co_return CheckOutcome{std::nullopt};
}

// A check already counted in checks_waiting.
asio::awaitable<bool> run_waiting_check(std::shared_ptr<UpdateState> update, std::shared_ptr<AppState> state) {
  std::optional<AsyncMutex::Guard> held;
  {
    // Counted until its turn, also when its wait is cancelled: a count left over would merge
    // every later check into this one.
    ScopeExit uncount([&update] { update->checks_waiting.with([](int& n) { --n; }); });
    held.emplace(co_await update->check_lock.lock());
    // A check waits for a running installation: it would offer what is being installed.
    { auto installing = co_await installation().lock.lock(); }
  }
  if (installation().restarting) co_return true;
  bool beta = update->prefs.with([](Prefs& p) { return p.beta; });
  set_update_status(*update, *state, "checking");
  auto outcome = co_await run_check(update, state, beta);
  if (!outcome) {
    log_line(fmt::format("update check failed: {}", outcome.error().message()));
    set_update_status(*update, *state, "failed");
    co_return false;
  }
  co_await record_check(update, state);
  set_update_status(*update, *state, outcome->status);
  co_return true;
}

}  // namespace

asio::awaitable<bool> check_for_update(std::shared_ptr<UpdateState> update, std::shared_ptr<AppState> state) {
  update->checks_waiting.with([](int& n) { ++n; });
  co_return co_await run_waiting_check(std::move(update), std::move(state));
}

namespace {

// Own their references, so the task outlives its caller.
asio::awaitable<void> check_in_background(std::shared_ptr<UpdateState> update, std::shared_ptr<AppState> state) {
  (void)co_await run_waiting_check(update, state);
}

asio::awaitable<void> install_in_background(std::shared_ptr<UpdateState> update, std::shared_ptr<AppState> state) {
  (void)co_await install_update(update, state);
}

}  // namespace

void spawn_check_update_task(const std::shared_ptr<UpdateState>& update, const std::shared_ptr<AppState>& state) {
  // A check that has not started yet reads the channel when it does: asking again adds nothing.
  bool merged = update->checks_waiting.with([](int& n) {
    if (n > 0) return true;
    ++n;
    return false;
  });
  if (merged) return;
  spawn_task(state->executor(), "update check", check_in_background(update, state));
}

asio::awaitable<bool> install_update(std::shared_ptr<UpdateState> update, std::shared_ptr<AppState> state) {
  if (state->in_call.load()) {
    state->hub.publish({{"type", "error"}, {"message", "Zelvo will update after your call."}});
    co_return false;
  }
  auto installing = co_await installation().lock.lock();
  if (installation().restarting) co_return false;
  // The same rule as at a quiet moment: an installation that could not remove the old folder
  // would leave a hidden copy behind for good.
  auto replaceable = check_self_update();
  std::optional<DownloadedUpdate> taken;
  {
    auto guard = co_await update->downloaded_lock.lock();
    if (replaceable) taken.swap(update->downloaded);
    else if (!update->downloaded) co_return false;
  }
  if (!replaceable) {
    state->hub.publish({{"type", "error"}, {"message", fmt::format("Zelvo couldn't update: {}", replaceable.error().detail())}});
    co_return false;
  }
  if (!taken) co_return false;
  update->ready.with([](std::optional<ReadyUpdate>& r) { r.reset(); });
  installation().version.with([&](auto& v) { v = taken->release.version; });
  log_line(fmt::format("update: installing {}", taken->release.version));
  set_update_status(*update, *state, "installing");
  auto install = [&taken, &update] {
    return stage_release(taken->release, taken->package, update->settings.install_limits, update->data_dir);
  };
  auto installed = co_await run_blocking(state->blocking(), std::move(install));
  if (installed) {
    // The exit handler runs as on any quit; the entry then leaves the watcher behind and
    // starts the staged version.
    installation().restarting = true;
    request_restart(std::move(*installed));
    update->shell.exit(0);
    co_return true;
  }
  installation().version.with([](auto& v) { v.reset(); });
  set_update_status(*update, *state, std::nullopt);
  state->hub.publish({{"type", "error"}, {"message", fmt::format("Zelvo couldn't update: {}", installed.error().detail())}});
  co_return false;
}

void spawn_install_update_task(const std::shared_ptr<UpdateState>& update, const std::shared_ptr<AppState>& state) {
  spawn_task(state->executor(), "update install", install_in_background(update, state));
}

void install_on_quit(UpdateState& update) {
  auto guard = update.downloaded_lock.try_lock();
  if (!guard) return;  // a check is storing an update or an installation is taking it
  std::optional<DownloadedUpdate> taken;
  taken.swap(update.downloaded);
  if (!taken) return;
  if (!can_self_update()) {
    log_line("update: can't replace the app without a password, not installing on quit");
    return;
  }
  log_line(fmt::format("update: installing {} on quit", taken->release.version));
  // Only staged: its first start, at the next start, is watched as after a restart.
  auto limits = update.settings.install_limits;
  limits.start_limit = std::min(limits.start_limit, kQuitVersionLimit);
  if (auto ok = stage_release(taken->release, taken->package, limits, update.data_dir, true); !ok)
    log_line(fmt::format("update: install on quit failed: {}", ok.error().detail()));
  else
    log_line(fmt::format("update: {} is staged at {}; it starts watched at the next start", taken->release.version,
                         ok->staged.string()));
}

}  // namespace zelvo
