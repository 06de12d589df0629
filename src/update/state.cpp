// The update side's state, update.json and the "update" event.
#include "update/state.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app.hpp"
#include "identity.hpp"
#include "save_report.hpp"
#include "update/bundle.hpp"
#include "update/check.hpp"
#include "update/install.hpp"
#include "update/watcher.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/task.hpp"

namespace zelvo {

namespace asio = boost::asio;

UpdateState::UpdateState(Shell& shell, std::filesystem::path data_dir, std::optional<std::string> updated, Prefs prefs,
                         UpdaterSettings settings)
    : shell(shell),
      data_dir(std::move(data_dir)),
      updated(std::move(updated)),
      prefs(std::move(prefs)),
      settings(std::move(settings)) {}

bool updates_enabled() {
  const char* value = std::getenv("ZELVO_UPDATE");
  return !(value && std::strcmp(value, "off") == 0);
}

Prefs parse_prefs(std::string_view text) {
  auto value = parse_json_unique_keys(text);
  if (!value || !value->is_object()) return {};
  Prefs prefs;
  if (auto it = value->find("beta"); it != value->end()) {
    if (!it->is_boolean()) return {};
    prefs.beta = it->get<bool>();
  }
  if (auto it = value->find("lastCheck"); it != value->end() && !it->is_null()) {
    // A whole number within 64 bits, written without a fraction or an exponent (those, and
    // numbers beyond 64 bits, are floating-point values to the parser).
    if (it->is_number_unsigned()) {
      if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return {};
      prefs.last_check = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else if (it->is_number_integer()) {
      prefs.last_check = it->get<std::int64_t>();
    } else {
      return {};
    }
  }
  if (auto it = value->find("lastVersion"); it != value->end() && !it->is_null()) {
    if (!it->is_string()) return {};
    prefs.last_version = it->get<std::string>();
  }
  return prefs;
}

namespace {

// update.json's text: the preferences, and a version held back after it did not start.
std::string render_update_file(const Prefs& prefs, const std::optional<FailedUpdate>& failed) {
  ordered_json doc;
  doc["beta"] = prefs.beta;
  doc["lastCheck"] = prefs.last_check ? ordered_json(*prefs.last_check) : ordered_json(nullptr);
  doc["lastVersion"] = prefs.last_version ? ordered_json(*prefs.last_version) : ordered_json(nullptr);
  if (failed) {
    doc["failedUpdate"] = ordered_json{{"version", failed->version}, {"reason", failed->reason}, {"at", failed->at}};
    // Only when it differs from what older files mean: the previous version is back.
    if (!failed->restored) doc["failedUpdate"]["restored"] = false;
  }
  return dump_pretty(doc) + "\n";
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

std::string render_prefs(const Prefs& prefs) { return render_update_file(prefs, std::nullopt); }

Prefs load_prefs(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / "update.json");
  if (!text) return {};
  return parse_prefs(*text);
}

std::string update_file_text(const Prefs& prefs, const std::filesystem::path& data_dir) {
  // The record stays while the version is held back.
  return render_update_file(prefs, read_failed_update(data_dir, unix_now()));
}

namespace {

// Made on the saves' thread as the write begins: the preferences then, and the file's record.
StateText prefs_text(std::shared_ptr<UpdateState> update) {
  return [update = std::move(update)] { return update_file_text(update->prefs.copy(), update->data_dir); };
}

// A change of the channel, announced once the file holds it; one that could not be saved is
// undone. One change at a time, so an undone one never undoes another.
asio::awaitable<void> switch_beta(std::shared_ptr<UpdateState> update, std::shared_ptr<AppState> state, bool on) {
  auto one_change = co_await update->beta_change.lock();
  bool changed = update->prefs.with([&](Prefs& p) {
    if (p.beta == on) return false;
    p.beta = on;  // the file's text is made from it as the write begins
    return true;
  });
  if (!changed) co_return;
  auto written = co_await save_prefs(update);
  if (!saved_or_reported(state->hub, update->data_dir / "update.json", written,
                         "The update channel stays as it was.")) {
    update->prefs.with([&](Prefs& p) { p.beta = !on; });
    state->hub.publish(update_status_event(*update));
    co_return;
  }
  if (!on) {
    update->ready.with([](std::optional<ReadyUpdate>& r) { r.reset(); });
    // A check storing its download, or an installation taking it, keeps the slot.
    if (auto guard = update->downloaded_lock.try_lock()) update->downloaded.reset();
  }
  log_line(std::string("update: beta ") + (on ? "on" : "off"));
  state->hub.publish(update_status_event(*update));
  if (on && updates_enabled()) spawn_check_update_task(update, state);
}

}  // namespace

asio::awaitable<Result<>> save_prefs(std::shared_ptr<UpdateState> update) {
  auto path = update->data_dir / "update.json";
  auto text = prefs_text(update);
  co_return co_await save_state_file_reported(path, std::move(text));
}

std::optional<FailedUpdate> read_failed_update(const std::filesystem::path& data_dir, std::int64_t now) {
  auto text = read_file(data_dir / "update.json");
  if (!text) return std::nullopt;
  auto value = parse_json_unique_keys(*text);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("failedUpdate");
  if (it == value->end() || !it->is_object()) return std::nullopt;
  auto version = it->find("version"), reason = it->find("reason"), at = it->find("at");
  if (version == it->end() || !version->is_string() || reason == it->end() || !reason->is_string() ||
      at == it->end() || !at->is_number_integer() || (at->is_number_unsigned() && at->get<std::uint64_t>() > INT64_MAX))
    return std::nullopt;
  FailedUpdate failed{version->get<std::string>(), reason->get<std::string>(), at->get<std::int64_t>()};
  if (auto restored = it->find("restored"); restored != it->end() && restored->is_boolean())
    failed.restored = restored->get<bool>();
  if (now - failed.at >= kFailedUpdateHoldSeconds || failed.at > now + kFailedUpdateHoldSeconds) return std::nullopt;
  return failed;
}

Result<> record_failed_update(const std::filesystem::path& data_dir, const std::string& version,
                              const std::string& reason, const std::string& running) {
  Prefs prefs = load_prefs(data_dir);
  prefs.last_version = running;
  auto path = data_dir / "update.json";
  auto written = write_file_atomic(path, render_update_file(prefs, FailedUpdate{version, reason, unix_now()}));
  if (!written) return failure(std::move(written.error()).context(fmt::format("can't save {}", path.string())));
  return {};
}

std::shared_ptr<UpdateState> new_update_state(Shell& shell, const std::filesystem::path& data_dir,
                                              UpdaterSettings settings) {
  // The record was completed at the start of the set-up; a copy it still names stays.
  if (const auto exe = running_executable()) {
    if (auto bundle = find_bundle(*exe)) {
      std::optional<std::filesystem::path> kept;
      if (auto pending = read_pending_update(data_dir); pending && pending->bundle == *bundle) kept = pending->staged;
      remove_install_leftovers(*bundle, kept);
    }
  }
  Prefs prefs = load_prefs(data_dir);
  std::optional<std::string> updated;
  const bool record = updates_enabled() && prefs.last_version != std::optional<std::string>(APP_VERSION);
  if (record) {
    if (prefs.last_version) updated = APP_VERSION;
    prefs.last_version = APP_VERSION;
  }
  auto update =
      std::make_shared<UpdateState>(shell, data_dir, std::move(updated), std::move(prefs), std::move(settings));
  update->failed_update = read_failed_update(data_dir, unix_now());
  if (record) save_state_file(data_dir / "update.json", prefs_text(update));
  return update;
}

namespace {

// The page's word for a version that did not start: which one, why, and whether the one
// running now was put back in its place.
json failed_update_json(const FailedUpdate& failed) {
  return json{{"version", failed.version}, {"reason", failed.reason}, {"restored", failed.restored}};
}

}  // namespace

HubEvent update_status_event(UpdateState& update) {
  bool beta = update.prefs.with([](Prefs& p) { return p.beta; });
  auto ready = update.ready.copy();
  auto status = update.status.copy();
  HubEvent event{
      {"type", "update"},
      {"enabled", updates_enabled()},
      {"beta", beta},
      {"ready", ready ? json(ready->version) : json(nullptr)},
      {"notes", ready ? json(ready->notes) : json(nullptr)},
      {"status", status ? json(*status) : json(nullptr)},
      {"updated", update.updated ? json(*update.updated) : json(nullptr)},
  };
  // Only while a version is held back: every other "update" event keeps its fields.
  if (update.failed_update) event["failed"] = failed_update_json(*update.failed_update);
  return event;
}

void set_update_status(UpdateState& update, AppState& state, UpdateStatus status) {
  update.status.with([&](UpdateStatus& s) { s = std::move(status); });
  state.hub.publish(update_status_event(update));
}

void set_beta_channel(const std::shared_ptr<UpdateState>& update, const std::shared_ptr<AppState>& state, bool on) {
  // The page's reader goes on meanwhile; the event follows the write.
  spawn_task(state->executor(), "update: beta", switch_beta(update, state, on));
}

void check_update_now(const std::shared_ptr<UpdateState>& update, const std::shared_ptr<AppState>& state) {
  if (!updates_enabled()) {
    state->hub.publish(update_status_event(*update));
    return;
  }
  spawn_check_update_task(update, state);
}

}  // namespace zelvo
