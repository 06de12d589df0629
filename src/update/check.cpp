// The update check and the installations.
#include "update/check.hpp"

#include <ctime>
#include <unistd.h>

#include <fmt/format.h>

#include "app.hpp"
#include "identity.hpp"
#include "update/bundle.hpp"
#include "update/state.hpp"
#include "update/watcher.hpp"
#include "util/task.hpp"
#include "util/blocking.hpp"
#include "util/log.hpp"

namespace zelvo {

namespace asio = boost::asio;

namespace {

// A version that did not start after its installation is not offered again for this long.
constexpr std::int64_t kFailedVersionHoldSeconds = 24 * 3600;

std::optional<FailedUpdate> recently_failed(UpdateState& update, const std::string& version) {
  auto failed = update.prefs.with([](Prefs& p) { return p.failed_update; });
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  if (!failed || failed->version != version || now - failed->at >= kFailedVersionHoldSeconds) return std::nullopt;
  return failed;
}

// What a check found, or why it stopped early.
struct CheckOutcome {
  UpdateStatus status;  // "latest" or none on success
};

void record_check(UpdateState& update) {
  update.prefs.with([&](Prefs& p) {
    p.last_check = static_cast<std::int64_t>(std::time(nullptr));
    save_prefs(p, update.data_dir);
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
  bool being_installed = update->installing.with([&](auto& v) { return v == release.version; });
  if (waiting || being_installed) co_return CheckOutcome{std::nullopt};
  if (auto failed = recently_failed(*update, release.version)) {
    log_line(fmt::format("update: not offering {} again yet: it did not start ({})", release.version, failed->reason));
    co_return CheckOutcome{"latest"};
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
  auto held = co_await update->check_lock.lock();
  // A check waits for a running installation: it would offer what is being installed.
  { auto installing = co_await update->install_lock.lock(); }
  update->checks_waiting.with([](int& n) { --n; });
  bool beta = update->prefs.with([](Prefs& p) { return p.beta; });
  set_update_status(*update, *state, "checking");
  auto outcome = co_await run_check(update, state, beta);
  if (!outcome) {
    log_line(fmt::format("update check failed: {}", outcome.error().message()));
    set_update_status(*update, *state, "failed");
    co_return false;
  }
  record_check(*update);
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
  auto installing = co_await update->install_lock.lock();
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
  update->installing.with([&](auto& v) { v = taken->release.version; });
  log_line(fmt::format("update: installing {}", taken->release.version));
  set_update_status(*update, *state, "installing");
  const auto& limits = update->settings.install_limits;
  auto install = [&taken, &limits] { return install_release(taken->release, taken->package, limits, Previous::keep); };
  auto installed = co_await run_blocking(state->blocking(), std::move(install));
  if (installed) {
    std::optional<StartWatch> watch;
    if (!installed->previous.empty())
      watch = StartWatch{::getpid(), installed->bundle, installed->previous, installed->executable, update->data_dir,
                         taken->release.version, limits.confirm_limit};
    // The exit handler runs as on any quit; the entry then starts the new executable.
    request_restart(std::move(watch));
    update->shell.exit(0);
    co_return true;
  }
  update->installing.with([](auto& v) { v.reset(); });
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
  if (auto ok = install_release(taken->release, taken->package, update.settings.install_limits); !ok)
    log_line(fmt::format("update: install on quit failed: {}", ok.error().detail()));
}

}  // namespace zelvo
