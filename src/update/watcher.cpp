// The watcher of a staged update's first start, and the update's record on the disk.
#include "update/watcher.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "identity.hpp"
#include "server/access.hpp"
#include "update/bundle.hpp"
#include "update/install.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/process.hpp"

extern char** environ;

namespace zelvo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWatchArgument = "--watch-start";
constexpr std::string_view kStarted = "started\n";
constexpr std::string_view kQuit = "quit\n";
constexpr const char* kPendingFile = "update-pending.json";
constexpr const char* kLockFile = "update-pending.lock";
// At the end of the watch, for a version that served to answer once more.
constexpr std::chrono::milliseconds kLastLookLimit{5'000};

// The staged version's end of the pipe, taken at its start.
int claimed_fd = -1;
// The installation's hold on the record, until the restart hands it to the watcher.
UniqueFd held_lock;

fs::path pending_path(const fs::path& data_dir) { return data_dir / kPendingFile; }

UniqueFd open_process_fd(pid_t pid) {
#if defined(SYS_pidfd_open)
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

bool process_gone(pid_t pid, int pidfd) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

void send_kill(pid_t pid, int pidfd) {
#if defined(SYS_pidfd_send_signal)
  if (pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) return;
#endif
  if (pidfd < 0) ::kill(pid, SIGKILL);
}

void end_process(pid_t pid, int pidfd) {
  send_kill(pid, pidfd);
  for (int i = 0; i < 100 && !process_gone(pid, pidfd); ++i) ::usleep(100'000);
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

long long seconds(std::chrono::milliseconds ms) { return std::chrono::duration_cast<std::chrono::seconds>(ms).count(); }

// Our own descriptors are close-on-exec already; this also covers any a library opened
// without the flag. `inherited` is the one meant to reach the new process.
[[noreturn]] void exec_at(const fs::path& exe, std::string_view what, int inherited = -1) {
  std::string path = exe.string();
  char* argv[] = {path.data(), nullptr};
#if defined(CLOSE_RANGE_CLOEXEC)
  ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
#endif
  if (inherited >= 0) ::fcntl(inherited, F_SETFD, 0);
  ::execve(path.c_str(), argv, environ);
  log_line(fmt::format("update: can't start {}: {}", what, std::strerror(errno)));
  std::_Exit(1);
}

void log_failure(const Result<>& done) {
  if (!done) log_line(fmt::format("update: {}", done.error().detail()));
}

// The staged version did not prove itself: its copy goes, and the failure is kept so that it
// is not offered again for a while. The installed version was never touched.
void drop_staged(const fs::path& data_dir, const PendingUpdate& pending, const std::string& reason) {
  remove_staged(pending.staged);
  log_failure(record_failed_update(data_dir, pending.version, reason, pending.installed_version));
  log_failure(clear_pending_update(data_dir));
  log_line(fmt::format("update: {} did not start: {}; {} runs on", pending.version, reason, pending.installed_version));
}

PendingUpdate pending_of(const StartWatch& watch, PendingState state) {
  return PendingUpdate{watch.version, watch.installed_version, watch.bundle, watch.staged, watch.executable,
                       state, state == PendingState::watching ? watch.pid : 0};
}

[[noreturn]] void watch(const StartWatch& watch, UniqueFd pidfd, UniqueFd lock, const InstallLimits& limits) {
  log_line(fmt::format("update: watching the first start of {} (pid {}) for {} ms, as process {}", watch.version,
                       watch.pid, watch.limit.count(), ::getpid()));
  auto verdict = watch_first_start(0, watch.pid, pidfd.get(), watch.limit, watch.port);
  int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd >= 0 && null_fd != 0) {
    ::dup2(null_fd, 0);
    ::close(null_fd);
  }
  if (verdict.proven) {
    // On the disk before the trade: a start after a power cut in the middle finishes it.
    log_failure(write_pending_update(watch.data_dir, pending_of(watch, PendingState::proven)));
    if (auto traded = trade_places(watch.bundle, watch.staged, limits); !traded) {
      log_line(fmt::format("update: {} has proven itself, but {}", watch.version, traded.error().detail()));
      std::_Exit(1);
    }
    log_failure(clear_pending_update(watch.data_dir));
    log_line(fmt::format("update: {} has proven itself and is installed", watch.version));
    std::_Exit(0);
  }
  // A hung version would hold the port and the data folder: it goes before the installed one starts.
  if (verdict.running) {
    log_line(fmt::format("update: ending {} (pid {})", watch.version, watch.pid));
    end_process(watch.pid, pidfd.get());
  }
  drop_staged(watch.data_dir, pending_of(watch, PendingState::watching), verdict.reason);
  (void)lock;  // released as the installed version starts: the record is complete
  exec_at(watch.bundle / watch.executable, watch.installed_version);
}

// Whether `pid` is what a watched start left: it runs from the staged copy, or was started
// with the watch's pipe (a release's start script may have handed over to another program).
bool is_watched_start(pid_t pid, const fs::path& staged) {
  std::error_code ec;
  auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (!ec) {
    auto rel = exe.lexically_relative(staged);
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  auto env = read_file(fmt::format("/proc/{}/environ", pid));
  if (!env) return false;
  const std::string wanted = std::string(kStartWatchVariable) + "=";
  for (std::string_view rest = *env; !rest.empty();) {
    auto end = rest.find('\0');
    if (rest.substr(0, end).starts_with(wanted)) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

void hold_pending_lock(UniqueFd lock) { held_lock = std::move(lock); }
UniqueFd take_pending_lock() { return std::move(held_lock); }

Result<UniqueFd> lock_pending_update(const fs::path& data_dir, bool wait) {
  auto path = data_dir / kLockFile;
  if (auto made = create_folders(data_dir); !made) return failure(made.error());
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return failure(Error::from_errno(errno).context(fmt::format("can't open {}", path.string())));
  while (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EWOULDBLOCK && !wait) return failure(fmt::format("another start of Zelvo holds {}", path.string()));
    if (errno != EINTR) return failure(Error::from_errno(errno).context(fmt::format("can't lock {}", path.string())));
  }
  return fd;
}

[[noreturn]] void start_staged(const StartWatch& watch, UniqueFd lock) {
  auto pipe = make_pipe();
  Result<> left = pipe ? Result<>() : failure(pipe.error());
  if (left) {
    ChildSpec spec{
        .program = (watch.bundle / watch.executable).string(),
        .args = {std::string(kWatchArgument), std::to_string(watch.pid), std::to_string(watch.limit.count()),
                 watch.version, watch.installed_version, watch.bundle.string(), watch.staged.string(),
                 watch.executable.string(), watch.data_dir.string(), std::to_string(watch.port)},
        .env = current_environment(),
        .cwd = std::nullopt,
    };
    // The record's lock goes to the watcher as its standard output.
    auto child = spawn_child(spec, ChildStdio{.in = pipe->read.get(), .out = lock.get(), .err = STDERR_FILENO});
    if (!child) left = failure(std::move(child.error()).context("can't start the watcher of the new version"));
    // The first watcher process ends as soon as its child watches, so nobody has to reap that one.
    else if (auto status = child->wait(); !status || !status->success())
      left = failure("the watcher of the new version did not start");
  }
  if (!left) {
    // Never unwatched: the copy goes and the installed version starts again.
    log_line(fmt::format("update: {}; {} is not installed", left.error().detail(), watch.version));
    remove_staged(watch.staged);
    log_failure(clear_pending_update(watch.data_dir));
    lock.reset();
    exec_at(watch.bundle / watch.executable, watch.installed_version);
  }
  lock.reset();
  // Its pipe is the one descriptor the staged version is meant to inherit.
  const int fd = pipe->write.release();
  ::setenv(kStartWatchVariable, std::to_string(fd).c_str(), 1);
  exec_at(watch.staged / watch.executable, watch.version, fd);
}

void watch_start_if_asked(int argc, char** argv, const InstallLimits& limits) {
  if (argc != 11 || argv[1] != kWatchArgument) return;
  StartWatch w;
  auto pid = parse_number<pid_t>(argv[2]);
  auto limit = parse_number<long long>(argv[3]);
  auto port = parse_number<std::uint16_t>(argv[10]);
  if (!pid || *pid <= 0 || !limit || *limit <= 0 || !port) std::_Exit(2);
  w.pid = *pid;
  w.limit = std::chrono::milliseconds(*limit);
  w.version = argv[4];
  w.installed_version = argv[5];
  w.bundle = argv[6];
  w.staged = argv[7];
  w.executable = argv[8];
  w.data_dir = argv[9];
  w.port = *port;
  std::signal(SIGPIPE, SIG_IGN);
  UniqueFd lock(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (int null_fd = ::open("/dev/null", O_WRONLY); null_fd >= 0) {
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
  }
  // Opened and recorded before the first process ends, while the starter waits for it, so
  // the staged version cannot have started and ended unseen, nor found its watch unrecorded.
  UniqueFd pidfd = open_process_fd(w.pid);
  log_failure(write_pending_update(w.data_dir, pending_of(w, PendingState::watching)));
  pid_t child = ::fork();
  if (child < 0) std::_Exit(1);
  if (child > 0) std::_Exit(0);
  watch(w, std::move(pidfd), std::move(lock), limits);
}

WatchVerdict watch_first_start(int confirm_fd, pid_t pid, int pidfd, std::chrono::milliseconds limit,
                               std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string said;
  bool pipe_open = confirm_fd >= 0;
  bool served = false;
  auto said_word = [&](std::string_view word) { return said.find(word) != std::string::npos; };
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2];
    nfds_t n = 0;
    if (pipe_open) fds[n++] = {confirm_fd, POLLIN, 0};
    if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    long long wait_ms = pidfd >= 0 ? 60'000 : 100;
    if (port != 0 && !served) wait_ms = 250;  // between looks at the page
    int rc = ::poll(fds, n, static_cast<int>(std::min<long long>(wait_ms, left.count())));
    if (rc < 0 && errno != EINTR) return {false, true, fmt::format("its watch failed: {}", std::strerror(errno))};
    // What the pipe holds is read first: a version that said it quit and then ended did so.
    if (pipe_open && rc > 0 && fds[0].revents) {
      char buf[64];
      ssize_t got = ::read(confirm_fd, buf, sizeof buf);
      if (got > 0) said.append(buf, static_cast<std::size_t>(got));
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) pipe_open = false;
      if (port == 0 && said_word(kStarted)) served = true;
      continue;
    }
    if (process_gone(pid, pidfd)) {
      if (!served) return {false, false, "it ended before it served its page"};
      if (said_word(kQuit)) return {true, false, ""};
      return {false, false, "it ended after it had served its page, without being quit"};
    }
    if (port != 0 && !served) served = serves_http(port, std::min(left, std::chrono::milliseconds(1000)));
  }
  if (!served) return {false, true, fmt::format("it had not served its page after {} seconds", seconds(limit))};
  // Still there: it must still answer, not hang on its way.
  if (port != 0 && !serves_http(port, kLastLookLimit))
    return {false, true, fmt::format("it no longer served its page after {} seconds", seconds(limit))};
  return {true, true, ""};
}

bool serves_http(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::max<long long>(ms, 0));
  };
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{s.get(), POLLOUT, 0};
    if (::poll(&p, 1, left()) <= 0) return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
  }
  constexpr std::string_view request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(s.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  // A listener that accepts but never answers (one on its way out) does not serve.
  std::string got;
  while (got.size() < 5) {
    pollfd p{s.get(), POLLIN, 0};
    if (::poll(&p, 1, left()) <= 0) return false;
    char buf[16];
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.starts_with("HTTP/");
}

bool claim_start_watch() {
  if (claimed_fd >= 0) return true;
  const char* text = std::getenv(kStartWatchVariable);
  if (!text) return false;
  auto fd = parse_number<int>(text);
  ::unsetenv(kStartWatchVariable);
  if (!fd || *fd < 0 || ::fcntl(*fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  claimed_fd = *fd;
  return true;
}

void confirm_started() {
  if (claimed_fd < 0) return;
  (void)!::write(claimed_fd, kStarted.data(), kStarted.size());
}

void confirm_quit() {
  if (claimed_fd < 0) return;
  (void)!::write(claimed_fd, kQuit.data(), kQuit.size());
  ::close(claimed_fd);
  claimed_fd = -1;
}

std::uint16_t start_watch_port() {
  const char* setting = std::getenv("ZELVO_PORT");
  return setting && std::string_view(setting) == "0" ? 0 : PORT();
}

void complete_pending_update(const fs::path& data_dir, const fs::path& executable, std::chrono::milliseconds limit) {
  // Taken first, before anything starts a child that could inherit it. The watched start's
  // record is its watcher's.
  if (claim_start_watch()) return;
  std::error_code ec;
  if (!fs::exists(pending_path(data_dir), ec)) return;
  // A running watch or installation holds it: wait for it, then read what it left.
  auto lock = lock_pending_update(data_dir);
  if (!lock) {
    log_line(fmt::format("update: {}", lock.error().detail()));
    return;
  }
  bool damaged = false;
  auto pending = read_pending_update(data_dir, &damaged);
  if (!pending) {
    if (damaged) {
      log_line(fmt::format("update: dropping {}: it is not a whole record; nothing is removed", pending_path(data_dir).string()));
      log_failure(clear_pending_update(data_dir));
    }
    return;
  }
  auto bundle = find_bundle(executable);
  // Another copy's update: neither folder is ours to touch.
  if (!bundle || *bundle != pending->bundle) return;
  const std::string own = APP_VERSION;
  auto drop = [&](std::string_view why) {
    log_line(fmt::format("update: dropping {}: {}; nothing is removed", pending_path(data_dir).string(), why));
    log_failure(clear_pending_update(data_dir));
  };
  if (!is_staged_name(pending->bundle, pending->staged))
    return drop(fmt::format("it names {}, which is not a copy staged beside {}", pending->staged.string(),
                            pending->bundle.string()));
  const bool installed_runs = own == pending->installed_version;
  switch (pending->state) {
    case PendingState::staged: {
      if (!installed_runs) return drop(fmt::format("it was staged by {}, and this is {}", pending->installed_version, own));
      // Installed on quit: its first start is watched, with this start's own settings, before anything else.
      StartWatch watch;
      watch.pid = ::getpid();
      watch.bundle = pending->bundle;
      watch.staged = pending->staged;
      watch.executable = pending->executable;
      watch.data_dir = data_dir;
      watch.version = pending->version;
      watch.installed_version = own;
      watch.limit = limit;
      watch.port = start_watch_port();
      log_line(fmt::format("update: starting {}, staged at {}", pending->version, pending->staged.string()));
      start_staged(watch, std::move(*lock));
    }
    case PendingState::watching:
      if (!installed_runs) return drop(fmt::format("it watched {} from {}, and this is {}", pending->version,
                                                   pending->installed_version, own));
      // Its watcher is gone (killed, or a power cut): the watch can't end well any more.
      if (pending->pid > 0 && pending->pid != ::getpid() && is_watched_start(pending->pid, pending->staged)) {
        log_line(fmt::format("update: ending {} (pid {}), whose watch is gone", pending->version, pending->pid));
        UniqueFd pidfd = open_process_fd(pending->pid);
        end_process(pending->pid, pidfd.get());
      }
      drop_staged(data_dir, *pending, "its watch ended before it had proven itself");
      return;
    case PendingState::proven:
      if (own == pending->version) {
        // Traded already: what is left beside the bundle is the old version.
        remove_staged(pending->staged);
        log_failure(clear_pending_update(data_dir));
        log_line(fmt::format("update: {} is installed", pending->version));
        return;
      }
      if (!installed_runs) return drop(fmt::format("it names {} and {}, and this is {}", pending->version,
                                                   pending->installed_version, own));
      if (auto traded = trade_places(pending->bundle, pending->staged); !traded) {
        log_line(fmt::format("update: {} has proven itself, but {}", pending->version, traded.error().detail()));
        return;
      }
      log_failure(clear_pending_update(data_dir));
      log_line(fmt::format("update: {} has proven itself and is installed", pending->version));
      lock->reset();
      exec_at(pending->bundle / pending->executable, pending->version);
  }
}

namespace {

std::string_view state_name(PendingState state) {
  switch (state) {
    case PendingState::staged: return "staged";
    case PendingState::watching: return "watching";
    case PendingState::proven: return "proven";
  }
  return "staged";
}

}  // namespace

Result<> write_pending_update(const fs::path& data_dir, const PendingUpdate& pending) {
  auto path = pending_path(data_dir);
  ordered_json doc;
  doc["version"] = pending.version;
  doc["installedVersion"] = pending.installed_version;
  doc["bundle"] = pending.bundle.string();
  doc["staged"] = pending.staged.string();
  doc["executable"] = pending.executable.string();
  doc["state"] = state_name(pending.state);
  if (pending.state == PendingState::watching) doc["pid"] = pending.pid;
  auto written = create_folders(data_dir);
  if (written) written = write_file_atomic(path, dump_pretty(doc) + "\n");
  if (!written) return failure(std::move(written.error()).context(fmt::format("can't save {}", path.string())));
  return {};
}

std::optional<PendingUpdate> read_pending_update(const fs::path& data_dir, bool* damaged) {
  auto text = read_file(pending_path(data_dir));
  if (!text) return std::nullopt;
  auto bad = [damaged]() -> std::optional<PendingUpdate> {
    if (damaged) *damaged = true;
    return std::nullopt;
  };
  auto value = parse_json_unique_keys(*text);
  if (!value || !value->is_object()) return bad();
  PendingUpdate p;
  auto text_of = [&](const char* key, auto& into) {
    auto it = value->find(key);
    if (it == value->end() || !it->is_string() || it->get<std::string>().empty()) return false;
    into = it->get<std::string>();
    return true;
  };
  std::string bundle, staged, executable, state;
  if (!text_of("version", p.version) || !text_of("installedVersion", p.installed_version) ||
      !text_of("bundle", bundle) || !text_of("staged", staged) || !text_of("executable", executable) ||
      !text_of("state", state))
    return bad();
  if (state == "staged") p.state = PendingState::staged;
  else if (state == "watching") p.state = PendingState::watching;
  else if (state == "proven") p.state = PendingState::proven;
  else return bad();
  if (p.state == PendingState::watching) {
    auto pid = value->find("pid");
    if (pid == value->end() || !pid->is_number_integer() || pid->get<std::int64_t>() <= 0 ||
        pid->get<std::int64_t>() > INT32_MAX)
      return bad();
    p.pid = static_cast<pid_t>(pid->get<std::int64_t>());
  }
  p.bundle = bundle;
  p.staged = staged;
  p.executable = executable;
  if (p.executable.is_absolute() || p.executable.lexically_normal().string().starts_with("..")) return bad();
  return p;
}

Result<> clear_pending_update(const fs::path& data_dir) {
  auto path = pending_path(data_dir);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return failure(Error::from_errno(errno).context(fmt::format("can't remove {}", path.string())));
  UniqueFd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

}  // namespace zelvo
