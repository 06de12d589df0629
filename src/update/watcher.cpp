// The watcher of a new version's first start, and the pending watch on the disk.
#include "update/watcher.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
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
#include "update/bundle.hpp"
#include "update/install.hpp"
#include "update/previous.hpp"
#include "util/clock.hpp"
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
constexpr const char* kPendingFile = "update-pending.json";
// For the kept previous version to answer "--version" before it is put back.
constexpr std::chrono::milliseconds kPreviousCheckLimit{15'000};

// The descriptor of the new version's end of the pipe, taken at its start.
int claimed_fd = -1;
// The pending watch this process completes once it has started, when it is the new version.
struct ClaimedPending {
  fs::path data_dir;
  PendingStart pending;
};
std::optional<ClaimedPending> claimed_pending;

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

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The previous version, put back, started as the restart would have started the new one.
[[noreturn]] void start_previous(const PendingStart& pending) {
  std::string path = (pending.bundle / pending.executable).string();
  char* argv[] = {path.data(), nullptr};
  ::execve(path.c_str(), argv, environ);
  log_line(fmt::format("update: can't start {} again: {}", pending.previous_version, std::strerror(errno)));
  std::_Exit(1);
}

// The new version did not start: the previous one goes back and starts, when it can. Returns
// only when it cannot; the new version then stays. `before_swap` ends what still runs of the
// new version.
void give_way(const fs::path& data_dir, const PendingStart& pending, const std::string& reason,
              const std::function<void()>& before_swap) {
  // A damaged previous copy is not swapped in for a version that may yet run.
  if (auto ok = answers_version(pending.previous / pending.executable, pending.previous_version, kPreviousCheckLimit,
                                "the previous version");
      !ok) {
    std::string why = ok.error().detail();
    if (auto recorded = record_failed_update(data_dir, pending.version,
                                             fmt::format("{}; {} can't be put back: {}", reason, pending.previous_version, why),
                                             pending.version, false);
        !recorded)
      log_line(fmt::format("update: {}", recorded.error().detail()));
    if (auto cleared = clear_pending_start(data_dir); !cleared) log_line(fmt::format("update: {}", cleared.error().detail()));
    log_line(fmt::format("update: {} did not start ({}), and {} can't be put back: {}; {} stays", pending.version,
                         reason, pending.previous_version, why, pending.version));
    return;
  }
  before_swap();
  log_line(fmt::format("update: putting {} back", pending.previous_version));
  if (auto ok = put_previous_back(pending.bundle, pending.previous); !ok) {
    log_line(fmt::format("update: {} did not start ({}), and {}", pending.version, reason, ok.error().detail()));
    return;
  }
  // The version is back whatever the file says; a failed write only loses the hold on offers.
  if (auto recorded = record_failed_update(data_dir, pending.version, reason, pending.previous_version); !recorded)
    log_line(fmt::format("update: {}", recorded.error().detail()));
  if (auto cleared = clear_pending_start(data_dir); !cleared) log_line(fmt::format("update: {}", cleared.error().detail()));
  log_line(fmt::format("update: {} did not start: {}; {} is back", pending.version, reason, pending.previous_version));
  start_previous(pending);
}

PendingStart pending_of(const StartWatch& watch) {
  return PendingStart{watch.version, APP_VERSION, watch.bundle, watch.previous, watch.executable, 0};
}

[[noreturn]] void watch(const StartWatch& watch, UniqueFd pidfd) {
  log_line(fmt::format("update: watching the first start of {} (pid {}) for {} ms, as process {}", watch.version,
                       watch.pid, watch.limit.count(), ::getpid()));
  auto outcome = wait_for_start(0, watch.pid, pidfd.get(), watch.limit, watch.port);
  if (outcome == StartOutcome::started || outcome == StartOutcome::serving) {
    log_line(outcome == StartOutcome::started
                 ? fmt::format("update: {} has started", watch.version)
                 : fmt::format("update: {} serves its page, so it has started", watch.version));
    if (auto cleared = clear_pending_start(watch.data_dir); !cleared)
      log_line(fmt::format("update: {}", cleared.error().detail()));
    remove_previous(watch.previous);
    std::_Exit(0);
  }
  std::string reason = outcome == StartOutcome::ended
                           ? "it ended before it had started"
                           : fmt::format("it had not started after {} seconds",
                                         std::chrono::duration_cast<std::chrono::seconds>(watch.limit).count());
  log_line(fmt::format("update: {} {}", watch.version, reason));
  int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd >= 0 && null_fd != 0) {
    ::dup2(null_fd, 0);
    ::close(null_fd);
  }
  give_way(watch.data_dir, pending_of(watch), reason, [&] {
    if (outcome != StartOutcome::timed_out) return;
    // A hung version would hold the port and the data folder: it goes before the old one returns.
    log_line(fmt::format("update: ending {} (pid {})", watch.version, watch.pid));
    send_kill(watch.pid, pidfd.get());
    for (int i = 0; i < 100 && !process_gone(watch.pid, pidfd.get()); ++i) ::usleep(100'000);
  });
  std::_Exit(1);
}

// The watcher's hold on the pending watch: while a watcher lives, a start leaves the watch to it.
UniqueFd lock_pending(const fs::path& data_dir) {
  UniqueFd fd(::open(pending_path(data_dir).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
  return fd;
}

}  // namespace

Result<UniqueFd> leave_start_watcher(const StartWatch& watch) {
  auto pipe = make_pipe();
  if (!pipe) return failure(pipe.error());
  ChildSpec spec{
      .program = (watch.previous / watch.executable).string(),
      .args = {std::string(kWatchArgument), std::to_string(watch.pid), std::to_string(watch.limit.count()),
               watch.version, watch.bundle.string(), watch.previous.string(), watch.executable.string(),
               watch.data_dir.string(), std::to_string(watch.port)},
      .env = current_environment(),
      .cwd = std::nullopt,
  };
  auto child = spawn_child(spec, ChildStdio{.in = pipe->read.get(), .out = -1, .err = STDERR_FILENO});
  if (!child) return failure(std::move(child.error()).context("can't start the watcher of the new version"));
  // The first watcher process ends as soon as its child watches, so nobody has to reap that one.
  auto status = child->wait();
  if (!status) return failure(std::move(status.error()).context("the watcher of the new version"));
  if (!status->success()) return failure("the watcher of the new version did not start");
  return std::move(pipe->write);
}

void watch_start_if_asked(int argc, char** argv) {
  if (argc != 10 || argv[1] != kWatchArgument) return;
  StartWatch w;
  auto pid = parse_number<pid_t>(argv[2]);
  auto limit = parse_number<long long>(argv[3]);
  auto port = parse_number<std::uint16_t>(argv[9]);
  if (!pid || *pid <= 0 || !limit || *limit <= 0 || !port) std::_Exit(2);
  w.pid = *pid;
  w.limit = std::chrono::milliseconds(*limit);
  w.version = argv[4];
  w.bundle = argv[5];
  w.previous = argv[6];
  w.executable = argv[7];
  w.data_dir = argv[8];
  w.port = *port;
  std::signal(SIGPIPE, SIG_IGN);
  // Opened before the first process ends, while the old process waits for it, so the new
  // version cannot have started and ended unseen, nor found the watch unheld.
  UniqueFd pidfd = open_process_fd(w.pid);
  UniqueFd hold = lock_pending(w.data_dir);
  pid_t child = ::fork();
  if (child < 0) std::_Exit(1);
  if (child > 0) std::_Exit(0);
  watch(w, std::move(pidfd));
}

StartOutcome wait_for_start(int confirm_fd, pid_t pid, int pidfd, std::chrono::milliseconds limit,
                            std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string said;
  bool pipe_open = confirm_fd >= 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return StartOutcome::timed_out;
    pollfd fds[2];
    nfds_t n = 0;
    if (pipe_open) fds[n++] = {confirm_fd, POLLIN, 0};
    if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    long long wait_ms = pidfd >= 0 ? 60'000 : 100;
    if (port != 0) wait_ms = 250;  // between looks at the page
    int rc = ::poll(fds, n, static_cast<int>(std::min<long long>(wait_ms, left.count())));
    if (rc < 0 && errno != EINTR) return StartOutcome::ended;
    // What the pipe holds is read first: a version that said so and then quit has started.
    if (pipe_open && rc > 0 && fds[0].revents) {
      char buf[64];
      ssize_t got = ::read(confirm_fd, buf, sizeof buf);
      if (got > 0) said.append(buf, static_cast<std::size_t>(got));
      if (said.find(kStarted) != std::string::npos) return StartOutcome::started;
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) pipe_open = false;
      continue;
    }
    if (process_gone(pid, pidfd)) return StartOutcome::ended;
    if (port != 0 && serves_http(port, std::min(left, std::chrono::milliseconds(1000)))) return StartOutcome::serving;
  }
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
  bool told_watcher = false;
  if (claimed_fd >= 0) {
    // A watcher that is gone hears nothing: the kept copy is then this process's to remove.
    told_watcher = ::write(claimed_fd, kStarted.data(), kStarted.size()) == static_cast<ssize_t>(kStarted.size());
    ::close(claimed_fd);
    claimed_fd = -1;
  }
  if (!claimed_pending) return;
  auto claimed = std::move(*claimed_pending);
  claimed_pending.reset();
  // Confirmed on the disk too, so a watcher killed from now on costs nothing.
  if (auto cleared = clear_pending_start(claimed.data_dir); !cleared)
    log_line(fmt::format("update: {}", cleared.error().detail()));
  log_line(fmt::format("update: {} has started", claimed.pending.version));
  if (!told_watcher) remove_previous(claimed.pending.previous);
}

std::optional<fs::path> complete_pending_start(const fs::path& data_dir, const fs::path& executable) {
  auto pending = read_pending_start(data_dir);
  if (!pending) return std::nullopt;
  auto bundle = find_bundle(executable);
  // Another copy's watch: neither bundle is ours to touch.
  if (!bundle || *bundle != pending->bundle) return pending->previous;
  UniqueFd hold = lock_pending(data_dir);
  const bool watched = !hold;
  if (watched || static_cast<std::int64_t>(now_ms()) < pending->deadline_ms) {
    claimed_pending = ClaimedPending{data_dir, *pending};
    return pending->previous;
  }
  // Its watcher is gone (killed, or a power cut) and the time is up: it did not start.
  std::string reason = "it had not started when its watch ended";
  log_line(fmt::format("update: {} {}", pending->version, reason));
  give_way(data_dir, *pending, reason, [] {});
  return std::nullopt;
}

Result<> write_pending_start(const fs::path& data_dir, const PendingStart& pending) {
  auto path = pending_path(data_dir);
  ordered_json doc;
  doc["version"] = pending.version;
  doc["previousVersion"] = pending.previous_version;
  doc["bundle"] = pending.bundle.string();
  doc["previous"] = pending.previous.string();
  doc["executable"] = pending.executable.string();
  doc["deadline"] = pending.deadline_ms;
  auto written = create_folders(data_dir);
  if (written) written = write_file_atomic(path, dump_pretty(doc) + "\n");
  if (!written) return failure(std::move(written.error()).context(fmt::format("can't save {}", path.string())));
  return {};
}

std::optional<PendingStart> read_pending_start(const fs::path& data_dir) {
  auto text = read_file(pending_path(data_dir));
  if (!text) return std::nullopt;
  auto value = parse_json_unique_keys(*text);
  if (!value || !value->is_object()) return std::nullopt;
  PendingStart p;
  auto text_of = [&](const char* key, auto& into) {
    auto it = value->find(key);
    if (it == value->end() || !it->is_string() || it->get<std::string>().empty()) return false;
    into = it->get<std::string>();
    return true;
  };
  std::string bundle, previous, executable;
  if (!text_of("version", p.version) || !text_of("previousVersion", p.previous_version) || !text_of("bundle", bundle) ||
      !text_of("previous", previous) || !text_of("executable", executable))
    return std::nullopt;
  auto deadline = value->find("deadline");
  if (deadline == value->end() || !deadline->is_number_integer()) return std::nullopt;
  p.deadline_ms = deadline->get<std::int64_t>();
  p.bundle = bundle;
  p.previous = previous;
  p.executable = executable;
  // Only the kept copy beside the bundle is ever put back or removed.
  if (p.previous.parent_path() != p.bundle.parent_path() || p.executable.is_absolute() ||
      p.executable.lexically_normal().string().starts_with(".."))
    return std::nullopt;
  return p;
}

Result<> clear_pending_start(const fs::path& data_dir) {
  auto path = pending_path(data_dir);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return failure(Error::from_errno(errno).context(fmt::format("can't remove {}", path.string())));
  UniqueFd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

}  // namespace zelvo
