// The set-up hook, the start-up task and the exit handler: where the system is put together.
#include "app.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "claude/sessions.hpp"
#include "claude/socket.hpp"
#include "identity.hpp"
#include "audio/helper.hpp"
#include "pipeline/answers.hpp"
#include "pipeline/sender.hpp"
#include "platform/services.hpp"
#include "server/access.hpp"
#include "server/listener.hpp"
#include "update/check.hpp"
#include "update/fetch.hpp"
#include "update/schedule.hpp"
#include "update/bundle.hpp"
#include "update/watcher.hpp"
#include "desktop.hpp"
#include "util/blocking.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/own_allocator.hpp"
#include "util/process.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace zelvo {

namespace asio = boost::asio;

AppState::AppState(Shell& shell, Runtime& runtime, std::filesystem::path data_dir,
                   std::filesystem::path extension_dir, bool pinned)
    : shell(shell),
      runtime(runtime),
      data_dir(std::move(data_dir)),
      extension_dir(std::move(extension_dir)),
      pinned(pinned) {}

asio::any_io_executor AppState::executor() const { return runtime.executor(); }
asio::any_io_executor AppState::blocking() const { return runtime.blocking(); }

std::optional<AssistantConfig> config_snapshot(AppState& state) { return state.config.copy(); }

std::filesystem::path messaging_socket_path() {
  return fmt::format("/tmp/cc-socks/{}.sock", ::getpid());
}

namespace {

constexpr char kSocketFolder[] = "/tmp/cc-socks";
constexpr std::chrono::milliseconds kExitPatience{2000};
// The runtime's threads return at once when no task is left; this much more when some are.
constexpr std::chrono::milliseconds kLastJoin{200};

// What the start-up task owns and hands to the tasks it spawns.
struct StartupInputs {
  std::shared_ptr<AppState> state;
  AssistantEvents::Receiver events;  // for the answer loop, the channel's only reader
  UniqueFd messaging_listener;
  UniqueFd http_listener;
  bool audio_switch = false;  // on: the audio helper instead of the browser extension
};

Result<UniqueFd> bind_http_listener(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno_failure();
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return errno_failure();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno_failure();
  // As long a queue as the system allows: connections past it are reset by the kernel, a
  // burst of requests then going unanswered.
  if (::listen(fd.get(), SOMAXCONN) != 0) return errno_failure();
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

Result<> set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno_failure();
  return {};
}

// /tmp is shared with every user: refuse a folder that another user could swap our socket in.
Result<> check_socket_folder() {
  struct stat st{};
  if (::lstat(kSocketFolder, &st) != 0) return errno_failure();
  if (auto problem = socket_folder_problem(kSocketFolder, st, ::geteuid())) return failure(*problem);
  return {};
}

// Soft limit up to the hard one, so many pages and extensions never run us out of descriptors
// (macOS starts programs with 256).
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  rlim_t want = lim.rlim_max;
#ifdef __APPLE__
  want = std::min<rlim_t>(want, OPEN_MAX);  // macOS refuses an unlimited soft limit
#endif
  lim.rlim_cur = want;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// Buffers of a megabyte or more (a big paste and the frames that wait with it) get memory of
// their own from the system and give it back when freed. glibc otherwise raises that threshold
// after the first large free, and later large buffers then stay in the worker threads' arenas,
// whose free tops malloc_trim does not return: 32 closed pages of 4 MiB kept 60 MiB.
void keep_large_buffers_apart() {
#if defined(__GLIBC__) && !defined(ZELVO_OWN_ALLOCATOR)
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

// A file name "<name>.tmp-<pid>" or "<pid>.sock": the pid, when the name has that form.
std::optional<std::int64_t> pid_in_name(std::string_view name, std::string_view marker, std::string_view tail) {
  std::string_view digits;
  if (!marker.empty()) {
    auto at = name.rfind(marker);
    if (at == std::string_view::npos) return std::nullopt;
    digits = name.substr(at + marker.size());
  } else {
    if (!name.ends_with(tail)) return std::nullopt;
    digits = name.substr(0, name.size() - tail.size());
  }
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  std::int64_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Files that our earlier, killed processes left behind: half-written state files in the data
// folder and the workspace, and their messaging sockets. Only files of our own user whose
// process is gone are removed.
void remove_leftovers(const std::filesystem::path& data_dir) {
  auto sweep = [](const std::filesystem::path& folder, std::string_view marker, std::string_view tail, mode_t kind) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      auto pid = pid_in_name(it->path().filename().native(), marker, tail);
      if (!pid || *pid == ::getpid() || process_is_alive(*pid)) continue;
      struct stat st{};
      if (::lstat(it->path().c_str(), &st) != 0 || (st.st_mode & S_IFMT) != kind || st.st_uid != ::geteuid()) continue;
      ::unlink(it->path().c_str());
    }
  };
  sweep(data_dir, ".tmp-", "", S_IFREG);
  sweep(data_dir / "workspace", ".tmp-", "", S_IFREG);
  sweep(kSocketFolder, "", ".sock", S_IFSOCK);
}

Result<UniqueFd> bind_messaging_socket(const std::filesystem::path& path) {
  if (auto made = create_folders(kSocketFolder); !made) return failure(made.error());
  if (auto ok = check_socket_folder(); !ok) return failure(ok.error());
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) return errno_failure();

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return failure(Error::from_errno(ENAMETOOLONG));
  std::copy(p.begin(), p.end(), addr.sun_path);

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno_failure();
  // Bound under a restrictive mask, so the socket is never reachable by others, not even
  // between bind and chmod.
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return failure(Error::from_errno(bind_errno));
  if (::chmod(p.c_str(), 0600) != 0) return errno_failure();
  if (::listen(fd.get(), SOMAXCONN) != 0) return errno_failure();
  if (auto ok = set_nonblocking(fd.get()); !ok) return failure(ok.error());
  return fd;
}

bool read_pinned(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / "ui-state.json");
  return text && ui_state_pinned(*text);
}

struct Folders {
  std::filesystem::path data_dir;
  std::filesystem::path extension_dir;
};

Result<Folders> resolve_folders(Shell& shell) {
  if (const char* env = std::getenv("ZELVO_DATA_DIR")) {
    std::filesystem::path data(env);
    return Folders{data, data / "Zelvo"};
  }
  auto data = shell.app_data_dir();
  auto home = shell.home_dir();
  if (!data) return failure("no data folder for the application");
  if (!home) return failure("no home folder");
  return Folders{*data, *home / "Zelvo"};
}

void show_port_in_use(Shell& shell, std::uint16_t port, const Error& error) {
  auto text = fmt::format(
      "Port {} is already in use ({}).\n\nIs another copy of Zelvo (or the older \"Corvan\" app) "
      "still running? Quit it and open Zelvo again.",
      port, error.detail());
  // Shown once the hook has returned; closing it, by any means, ends the process with code 1.
  shell.post_main([&shell, text = std::move(text)] {
    shell.show_error_dialog("Zelvo can't start", text, [&shell] { shell.exit(1); });
  });
}

}  // namespace

void register_commands(CommandTable& commands) {
  // Each subsystem adds its page commands here.
  commands.add("ask", [](std::shared_ptr<AppState> state, const json&) -> asio::awaitable<void> {
    state->transcript.with([](Transcript& t) { t.ask = true; });
    spawn_send(state);
    co_return;
  });
  commands.add("new-session", [](std::shared_ptr<AppState> state, const json& command) -> asio::awaitable<void> {
    new_call(state, true_field(command, "warm"));
    co_return;
  });
  commands.add("open", [](std::shared_ptr<AppState> state, const json& command) -> asio::awaitable<void> {
    // Only web links reach the system's opener; a failure to start it is not the page's concern.
    if (auto url = string_field(command, "url"); is_web_link(url)) (void)state->services->open_link(url);
    co_return;
  });
  commands.add("set-beta", [](std::shared_ptr<AppState> state, const json& command) -> asio::awaitable<void> {
    set_beta_channel(state->update, state, true_field(command, "on"));
    co_return;
  });
  commands.add("check-update", [](std::shared_ptr<AppState> state, const json&) -> asio::awaitable<void> {
    check_update_now(state->update, state);
    co_return;
  });
  commands.add("install-update", [](std::shared_ptr<AppState> state, const json&) -> asio::awaitable<void> {
    spawn_install_update_task(state->update, state);
    co_return;
  });
  commands.add("relaunch", [](std::shared_ptr<AppState> state, const json&) -> asio::awaitable<void> {
    start_assistant(state);
    co_return;
  });
  register_audio_commands(commands);
  register_shell_commands(commands);
}

namespace {

asio::awaitable<void> startup(StartupInputs inputs) {
  auto& state = inputs.state;
  auto ex = state->executor();
  spawn_task(ex, "messaging socket", serve_messaging_socket(state, std::move(inputs.messaging_listener)));
  spawn_task(ex, "answer loop", answer_loop(state, std::move(inputs.events)));
  spawn_server(state, std::move(inputs.http_listener));
  // On a strand: the captured command's reads and deadline share their state.
  spawn_task(asio::make_strand(ex), "connectors", list_connectors_task(state));
  state->hub.publish({{"type", "pin"}, {"on", state->pinned.load()}});
  state->hub.publish({{"type", "app"}, {"version", APP_VERSION}});
  publish_audio_status(*state);
  state->hub.publish(update_status_event(*state->update));
  UpdateLoopParts update_parts{.idle = [services = state->services] { return services->idle_seconds(); }};
  spawn_task(ex, "update loop", update_loop(state->update, state, std::move(update_parts)));
  if (inputs.audio_switch) {
    spawn_audio_helper_supervisor(state);
  } else {
    auto prepare = [state] { prepare_extension(state); };  // files and xdg-settings
    co_await run_blocking(state->blocking(), std::move(prepare));
  }
  start_assistant(state);
  co_return;
}

}  // namespace

bool ui_state_pinned(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return false;
  auto it = value->find("pinned");
  return it != value->end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> socket_folder_problem(std::string_view path, const struct stat& st, uid_t euid) {
  if (S_ISLNK(st.st_mode)) return fmt::format("{} is a symbolic link; remove it and start Zelvo again", path);
  if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder; remove it and start Zelvo again", path);
  // The owner of a folder can always replace what is in it, and so read what Claude sends us.
  if (st.st_uid != euid && st.st_uid != 0)
    return fmt::format("{} belongs to another user (uid {}); remove it (as that user or with sudo) and start Zelvo again",
                       path, st.st_uid);
  bool others_can_replace = (st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX);
  if (st.st_uid != euid && others_can_replace)
    return fmt::format("{} lets other users replace our files; remove it (with sudo) and start Zelvo again", path);
  if (st.st_uid == euid && (st.st_mode & (S_IWGRP | S_IWOTH)))
    return fmt::format("{} is ours but other users may write to it; remove it and start Zelvo again", path);
  return std::nullopt;
}

Result<std::shared_ptr<AppState>> setup_app(Shell& shell, Runtime& runtime, UpdaterSettings updater,
                                             bool audio_switch) {
  raise_descriptor_limit();
  keep_large_buffers_apart();
  // update seam: before anything binds or starts, a pending update is completed by this
  // start; it may become the staged version's watched start, or finish a trade and restart.
  if (auto early = resolve_folders(shell))
    complete_pending_update(early->data_dir, running_executable().value_or(std::filesystem::path()),
                            updater.install_limits.first_start_limit);
  const std::uint16_t port = PORT();
  auto http = bind_http_listener(port);
  if (!http) {
    show_port_in_use(shell, port, http.error());
    return std::shared_ptr<AppState>();
  }
  // With ZELVO_PORT=0 the system chose the port; every check and address uses that one.
  settle_port(bound_port(http->get()));
  if (auto ok = set_nonblocking(http->get()); !ok)
    return failure(std::move(ok.error()).context("HTTP listener"));

  auto messaging = bind_messaging_socket(messaging_socket_path());
  if (!messaging) return failure(std::move(messaging.error()).context("messaging socket"));

  auto folders = resolve_folders(shell);
  if (!folders) return failure(folders.error());
  if (auto ok = create_folders(folders->data_dir); !ok)
    return failure(std::move(ok.error()).context(fmt::format("creating {}", folders->data_dir.string())));
  // A folder made by an older version, or by hand, may be open to every user of the machine.
  if (auto tightened = make_folder_private(folders->data_dir); !tightened)
    log_line(fmt::format("can't make the data folder {} private: {}", folders->data_dir.string(),
                         tightened.error().message()));
  else if (*tightened)
    log_line(fmt::format("the data folder {} was open to other users (mode {:04o}); made it private to you",
                         folders->data_dir.string(), **tightened));
  remove_leftovers(folders->data_dir);

  bool pinned = read_pinned(folders->data_dir);
  auto [event_sender, event_receiver] = AssistantEvents::make(runtime.executor());
  auto assistant = std::make_shared<Assistant>("uds:" + messaging_socket_path().string(),
                                               folders->data_dir / "workspace", std::move(event_sender),
                                               runtime.executor(), runtime.blocking());
  auto update = new_update_state(shell, folders->data_dir, std::move(updater));
  auto state = std::make_shared<AppState>(shell, runtime, folders->data_dir, folders->extension_dir, pinned);
  state->assistant = std::move(assistant);
  state->update = std::move(update);
  state->config.with([&](auto& slot) { slot = read_config_file(state->data_dir); });
  state->audio = make_audio_state(state->data_dir);
  register_commands(state->commands);
  auto pin_item = shell.install_menu(pinned, [state](std::string_view id) { on_menu_event(state, id); });
  if (!pin_item) return failure(std::move(pin_item.error()).context("menu"));
  state->pin_item.with([&](auto& slot) { slot = std::move(*pin_item); });

  // Drawn before any task can need it, so a failing random source stops the start cleanly.
  if (auto ok = init_token(); !ok) return failure(ok.error());

  StartupInputs inputs{state, std::move(event_receiver), std::move(*messaging), std::move(*http), audio_switch};
  spawn_task(runtime.executor(), "start-up", startup(std::move(inputs)));

  log_line(fmt::format("UI: http://127.0.0.1:{}/", PORT()));
  WindowSpec window{
      .label = "main",
      .url = fmt::format("http://127.0.0.1:{}/?app=1&t={}", PORT(), TOKEN()),
      .title = fmt::format("{} v{}", APP_NAME, APP_VERSION),
      .width = 1200,
      .height = 800,
      .min_width = 640,
      .min_height = 420,
      .always_on_top = pinned,
      .storage_dir = state->data_dir / "webview",
  };
  if (auto ok = shell.open_main_window(window); !ok) return failure(std::move(ok.error()).context("main window"));
  return state;
}

std::shared_ptr<AppState> run_setup_hook(Shell& shell, Runtime& runtime, UpdaterSettings updater,
                                         bool audio_switch) {
  auto result = setup_app(shell, runtime, std::move(updater), audio_switch);
  if (!result) {
    log_line("error while setting up Zelvo: " + result.error().detail());
    shell.exit(1);
    return nullptr;
  }
  confirm_started();  // update seam: set-up done and the server listens; tells the restart's watcher
  return *result;
}

void on_exit(const std::shared_ptr<AppState>& state) {
  if (!state) return;  // the hook stopped at the port: nothing was built
  state->exiting.store(true);
  // Nothing new from outside once the exit has begun.
  stop_accepting(*state);
  // Before anything that waits: a transfer on the blocking pool would hold the runtime's stop.
  abort_transfers();
  // Before the tasks are cancelled: its supervisor, cancelled, would kill it without its grace.
  stop_audio_helper(*state->audio);
  // Every task told to end (each one's next wait ends it), so the steps below meet no page and
  // no task that acts on its own.
  process_tasks().cancel_all();
  shutdown_assistant(*state->assistant);
  // Captured commands and what they started, whatever their coroutines were doing.
  end_child_groups();
  ::unlink(messaging_socket_path().c_str());
  install_on_quit(*state->update);
  // One time limit for the tasks, the saves they leave and the runtime's threads: the tasks
  // first, since one that ends may still queue a save. A task that does not end by then (a
  // blocking job that cannot be interrupted) is left to end with the process.
  const auto deadline = std::chrono::steady_clock::now() + kExitPatience;
  if (!process_tasks().wait_until_none(deadline)) {
    auto left = process_tasks().names();
    std::string list;
    for (const auto& name : left) list += (list.empty() ? "" : ", ") + name;
    log_line(fmt::format("exit: {} task(s) still running: {}", left.size(), list));
  }
  auto remaining = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds::zero());
  };
  flush_state_files(remaining());  // the last saves reach the disk before the end
  state->runtime.stop(std::max(remaining(), kLastJoin));
  // Anything a task started while the exit ran.
  end_child_groups();
  confirm_quit();  // update seam: an ordinary end, which proves a staged version that has served
}

}  // namespace zelvo
