// The update side's state: the preferences in update.json, the waiting update, the check's
// status, the "update" event and the two page commands that act on them at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hub.hpp"
#include "update/updater.hpp"
#include "update/watcher.hpp"
#include "util/async_mutex.hpp"
#include "util/guarded.hpp"

namespace zelvo {

class Shell;
struct AppState;

struct Prefs {
  bool beta = false;
  std::optional<std::int64_t> last_check;  // Unix seconds of the last check that did not fail
  std::optional<std::string> last_version;  // the version that ran last with updates on
  bool operator==(const Prefs&) const = default;
};

// A verified update waiting to be installed, as the page sees it.
struct ReadyUpdate {
  std::string version;
  std::string notes;  // "" when the release has none
};

// What installing needs: the release and its verified package, held in memory.
struct DownloadedUpdate {
  Release release;
  std::string package;
};

// "checking", "downloading", "latest", "failed"; none is std::nullopt.
using UpdateStatus = std::optional<std::string>;

struct UpdateState {
  UpdateState(Shell& shell, std::filesystem::path data_dir, std::optional<std::string> updated, Prefs prefs,
              UpdaterSettings settings);

  Shell& shell;  // for restarting after an installation
  const std::filesystem::path data_dir;
  const std::optional<std::string> updated;  // APP_VERSION on the first run after an upgrade
  Guarded<Prefs> prefs;
  AsyncMutex downloaded_lock;                       // guards downloaded; held only to store or take
  std::optional<DownloadedUpdate> downloaded;
  Guarded<std::optional<ReadyUpdate>> ready;
  Guarded<UpdateStatus> status;
  AsyncMutex check_lock;                            // one check at a time, held for the whole check
  AsyncMutex beta_change;                           // one switch of the channel at a time, with its save
  Guarded<int> checks_waiting{0};                   // checks asked for that wait for check_lock
  const UpdaterSettings settings;                   // server, key and limits of the update component
  // A version that did not start and is held back, as update.json said at start; set once there.
  std::optional<FailedUpdate> failed_update;
};

// False only when ZELVO_UPDATE is exactly "off"; read anew at every call.
bool updates_enabled();

// update.json: read leniently (any fault gives all defaults), written whole and atomically.
Prefs parse_prefs(std::string_view text);
std::string render_prefs(const Prefs& prefs);
Prefs load_prefs(const std::filesystem::path& data_dir);
// The file's text for these preferences, with the record of a version held back that the file
// in `data_dir` holds: the watcher of a restart writes it from another process.
std::string update_file_text(const Prefs& prefs, const std::filesystem::path& data_dir);
// Writes the preferences as they are when the write begins, off the caller's thread, and
// resumes with the write's result once it is over.
boost::asio::awaitable<Result<>> save_prefs(std::shared_ptr<UpdateState> update);

// Reads update.json and, with updates on, records the running version in it.
std::shared_ptr<UpdateState> new_update_state(Shell& shell, const std::filesystem::path& data_dir,
                                              UpdaterSettings settings);

HubEvent update_status_event(UpdateState& update);
void set_update_status(UpdateState& update, AppState& state, UpdateStatus status);

// The page's "set-beta" and "check-update".
void set_beta_channel(const std::shared_ptr<UpdateState>& update, const std::shared_ptr<AppState>& state, bool on);
void check_update_now(const std::shared_ptr<UpdateState>& update, const std::shared_ptr<AppState>& state);

}  // namespace zelvo
