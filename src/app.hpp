// The shared application state, the set-up hook, the start-up task and the exit handler.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <boost/asio/any_io_executor.hpp>

#include "audio/settings.hpp"
#include "claude/assistant.hpp"
#include "claude/connectors.hpp"
#include "config.hpp"
#include "hub.hpp"
#include "pipeline/call.hpp"
#include "pipeline/debounce.hpp"
#include "pipeline/extensions.hpp"
#include "pipeline/transcript.hpp"
#include "platform/services.hpp"
#include "platform/shell.hpp"
#include "server/commands.hpp"
#include "server/limits.hpp"
#include "update/state.hpp"
#include "util/async_mutex.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/guarded.hpp"

namespace zelvo {

class Runtime;

// One per process, built by `setup_app` and shared by counted reference until exit.
struct AppState {
  AppState(Shell& shell, Runtime& runtime, std::filesystem::path data_dir,
           std::filesystem::path extension_dir, bool pinned);

  Shell& shell;      // the window shell's handle
  Runtime& runtime;  // executor(): tasks; blocking(): blocking jobs
  const std::filesystem::path data_dir;
  const std::filesystem::path extension_dir;
  Hub hub;
  std::shared_ptr<Assistant> assistant;  // set by the hook before anything is started
  std::shared_ptr<AudioState> audio;     // set by the hook before anything is started
  std::shared_ptr<UpdateState> update;   // set by the hook before anything is started
  Guarded<std::optional<AssistantConfig>> config;  // absent until the user has set up
  AsyncMutex send_lock;                            // one run of the sender at a time
  AsyncMutex config_save_lock;                     // one settings save at a time
  Guarded<Transcript> transcript;                  // the pending lines
  DebounceSlot debounce;                           // the sender's run after the latest final
  Guarded<CallState> call;                         // call start, last end, fresh conversation
  ExtensionLinks extension_links;                  // the connected browser extensions
  PipelineTimings timings;
  std::shared_ptr<const Clock> clock = std::make_shared<Clock>();
  ConnectorsCache connectors;                      // the `claude mcp list` cache
  std::shared_ptr<Services> services = platform_services();
  Guarded<std::shared_ptr<CheckItem>> pin_item;    // the menu's "Always on Top", once built
  std::atomic<bool> pinned;
  std::atomic<bool> in_call{false};
  std::atomic<bool> exiting{false};  // set first by the exit: no page command is acted on after it
  std::atomic<std::size_t> pty_waiting{0};  // bytes that the /pty pages hold for a terminal that is not reading
  Guarded<int> http_listener{-1};  // the accept loop's listening descriptor while it serves, else -1
  CommandTable commands;  // filled once by the set-up hook, read-only afterwards
  ServerLimits server;    // the local server's connection counts and time limits

  boost::asio::any_io_executor executor() const;
  boost::asio::any_io_executor blocking() const;
};

// The current settings, copied under the settings mutex; absent before the first set-up.
std::optional<AssistantConfig> config_snapshot(AppState& state);

// The path of this process's messaging socket, "/tmp/cc-socks/<pid>.sock".
std::filesystem::path messaging_socket_path();

// Fills the page's command table with every subsystem's commands.
void register_commands(CommandTable& commands);

// ui-state.json's text: pinned only when it is an object whose "pinned" is true.
bool ui_state_pinned(std::string_view text);

// Why the shared socket folder cannot be trusted (a link, not a folder, another user's
// folder, or root's that others may write without the sticky bit), or none.
std::optional<std::string> socket_folder_problem(std::string_view path, const struct stat& st, uid_t euid);

// Runs once on the main thread when the event loop is ready. Returns the state, or a null
// state when the port could not be bound (the dialog then ends the process with code 1).
// `updater` is the update component's server and key: the build settings, except in tests.
// The audio switch is off in the shipped executables: only a test build starts the helper.
Result<std::shared_ptr<AppState>> setup_app(Shell& shell, Runtime& runtime, UpdaterSettings updater,
                                             bool audio_switch = false);

// The hook as the entries run it: a failure is logged and ends the event loop with code 1.
// Returns the state, or null after a failure or on the port-in-use path.
std::shared_ptr<AppState> run_setup_hook(Shell& shell, Runtime& runtime,
                                         UpdaterSettings updater = UpdaterSettings::built_in(),
                                         bool audio_switch = false);

// Runs once on the main thread when the application exits; a null state does nothing.
// Refuses page commands and new connections, aborts transfers, stops the audio helper,
// cancels every task, stops the terminal, ends every child's process group, removes the
// messaging socket, installs a waiting update, then waits for the tasks and stops the runtime,
// both within 2 s. The entries end the process after it.
void on_exit(const std::shared_ptr<AppState>& state);

}  // namespace zelvo
