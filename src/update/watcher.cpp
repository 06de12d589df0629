// The watcher of a new version's first start.
#include "update/watcher.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "identity.hpp"
#include "update/previous.hpp"
#include "util/log.hpp"
#include "util/process.hpp"

extern char** environ;

namespace zelvo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWatchArgument = "--watch-start";
constexpr std::string_view kStarted = "started\n";

// The descriptor of the new version's end of the pipe, taken at its start.
int claimed_fd = -1;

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

// The previous version, started as the restart would have started the new one.
[[noreturn]] void start_previous(const StartWatch& watch) {
  int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd >= 0 && null_fd != 0) {
    ::dup2(null_fd, 0);
    ::close(null_fd);
  }
  std::string path = (watch.bundle / watch.executable).string();
  char* argv[] = {path.data(), nullptr};
  ::execve(path.c_str(), argv, environ);
  log_line(fmt::format("update: can't start {} again: {}", APP_VERSION, std::strerror(errno)));
  std::_Exit(1);
}

[[noreturn]] void watch(const StartWatch& watch, UniqueFd pidfd) {
  auto outcome = wait_for_start(0, watch.pid, pidfd.get(), watch.limit);
  if (outcome == StartOutcome::started) {
    remove_previous(watch.previous);
    std::_Exit(0);
  }
  std::string reason = outcome == StartOutcome::ended
                           ? "it ended before it had started"
                           : fmt::format("it had not started after {} seconds",
                                         std::chrono::duration_cast<std::chrono::seconds>(watch.limit).count());
  if (outcome == StartOutcome::timed_out) {
    // A hung version would hold the port and the data folder: it goes before the old one returns.
    send_kill(watch.pid, pidfd.get());
    for (int i = 0; i < 100 && !process_gone(watch.pid, pidfd.get()); ++i) ::usleep(100'000);
  }
  if (auto ok = put_previous_back(watch.bundle, watch.previous); !ok) {
    log_line(fmt::format("update: {} did not start ({}), and {}", watch.version, reason, ok.error().detail()));
    std::_Exit(1);
  }
  record_failed_update(watch.data_dir, watch.version, reason);
  log_line(fmt::format("update: {} did not start: {}; {} is back", watch.version, reason, APP_VERSION));
  start_previous(watch);
}

}  // namespace

Result<UniqueFd> leave_start_watcher(const StartWatch& watch) {
  auto pipe = make_pipe();
  if (!pipe) return failure(pipe.error());
  ChildSpec spec{
      .program = (watch.previous / watch.executable).string(),
      .args = {std::string(kWatchArgument), std::to_string(watch.pid), std::to_string(watch.limit.count()),
               watch.version, watch.bundle.string(), watch.previous.string(), watch.executable.string(),
               watch.data_dir.string()},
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
  if (argc != 9 || argv[1] != kWatchArgument) return;
  StartWatch w;
  auto pid = parse_number<pid_t>(argv[2]);
  auto limit = parse_number<long long>(argv[3]);
  if (!pid || *pid <= 0 || !limit || *limit <= 0) std::_Exit(2);
  w.pid = *pid;
  w.limit = std::chrono::milliseconds(*limit);
  w.version = argv[4];
  w.bundle = argv[5];
  w.previous = argv[6];
  w.executable = argv[7];
  w.data_dir = argv[8];
  std::signal(SIGPIPE, SIG_IGN);
  // Opened before the first process ends, while the old process waits for it, so the new
  // version cannot have started and ended unseen.
  UniqueFd pidfd = open_process_fd(w.pid);
  pid_t child = ::fork();
  if (child < 0) std::_Exit(1);
  if (child > 0) std::_Exit(0);
  watch(w, std::move(pidfd));
}

StartOutcome wait_for_start(int confirm_fd, pid_t pid, int pidfd, std::chrono::milliseconds limit) {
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
    int wait_ms = pidfd >= 0 ? static_cast<int>(std::min<long long>(left.count(), 60'000)) : 100;
    int rc = ::poll(fds, n, std::min(wait_ms, static_cast<int>(left.count())));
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
  }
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
  [[maybe_unused]] auto written = ::write(claimed_fd, kStarted.data(), kStarted.size());
  ::close(claimed_fd);
  claimed_fd = -1;
}

}  // namespace zelvo
