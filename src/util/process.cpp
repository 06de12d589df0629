// Child processes.
#include "util/process.hpp"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "util/awaitable.hpp"
#include "util/fd.hpp"
#include "util/scope_exit.hpp"

extern char** environ;

namespace zelvo {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

ExitStatus decode_status(int raw) {
  if (WIFEXITED(raw)) return {WEXITSTATUS(raw), 0};
  if (WIFSIGNALED(raw)) return {-1, WTERMSIG(raw)};
  return {-1, 0};
}

// Everything the child needs, prepared before the fork: after it only async-signal-safe
// calls are allowed.
struct ExecPlan {
  std::vector<std::string> argv_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string program;
  std::string cwd;
  bool has_cwd = false;
  bool search_path = false;
  int fd_limit = 1024;  // one past the highest descriptor there can be
};

int descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > (1u << 20))
    return 1 << 20;
  return static_cast<int>(lim.rlim_cur);
}

// Closes [from, to) in the child; where the system has no close_range, one by one up to
// the descriptor limit.
void close_from(int from, int to, int limit) {
  if (from >= to) return;
  unsigned last = to >= limit ? ~0u : static_cast<unsigned>(to - 1);
  if (::syscall(SYS_close_range, static_cast<unsigned>(from), last, 0u) == 0) return;
  for (int fd = from; fd < to; ++fd) ::close(fd);
}

[[noreturn]] void child_fail(int report_fd, int code) {
  ssize_t ignored = ::write(report_fd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_child(const ExecPlan& plan, const ChildStdio& stdio, int in, int out, int err,
                            int report_fd) {
  if (stdio.controlling_terminal) {
    if (::setsid() < 0) child_fail(report_fd, errno);
    if (::ioctl(in, TIOCSCTTY, 0) < 0) child_fail(report_fd, errno);
  } else if (stdio.own_group) {
    if (::setpgid(0, 0) < 0) child_fail(report_fd, errno);
  }
  // Move the report pipe out of the way of 0..2 before the standard descriptors are set.
  if (report_fd <= 2) {
    int moved = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) ::_exit(127);
    report_fd = moved;
  }
  const std::array<int, 3> sources{in, out, err};
  // dup2 onto a descriptor that is itself a source would lose that source: go through copies.
  std::array<int, 3> copies{};
  for (int i = 0; i < 3; ++i) {
    copies[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
    if (copies[i] < 0) child_fail(report_fd, errno);
  }
  for (int i = 0; i < 3; ++i)
    if (::dup2(copies[i], i) < 0) child_fail(report_fd, errno);

  // Default handlers and an empty mask: the child must not inherit what we ignore or block.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  // Nothing of ours past the standard three reaches the program, whoever opened it.
  close_from(3, report_fd, plan.fd_limit);
  close_from(report_fd + 1, plan.fd_limit, plan.fd_limit);

  if (plan.has_cwd && ::chdir(plan.cwd.c_str()) != 0) child_fail(report_fd, errno);
  if (plan.search_path)
    ::execvpe(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  else
    ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  child_fail(report_fd, errno);
}

// The groups of unreaped children that lead one.
struct ChildGroups {
  std::mutex mutex;  // guards running
  std::set<pid_t> running;
};

ChildGroups& child_groups() {
  static auto* groups = new ChildGroups;  // never destroyed: children may be reaped during exit
  return *groups;
}

// waitpid without waiting, under the list's lock, so the exit never signals a group whose
// leader was reaped (and its id perhaps reused) a moment before. 0 while it runs.
pid_t reap_now(pid_t pid, int& raw) {
  auto& groups = child_groups();
  std::lock_guard lock(groups.mutex);
  pid_t r;
  do {
    r = ::waitpid(pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != 0) groups.running.erase(pid);
  return r;
}

void keep_group(pid_t pid) {
  auto& groups = child_groups();
  std::lock_guard lock(groups.mutex);
  groups.running.insert(pid);
}

}  // namespace

std::size_t end_child_groups() {
  auto& groups = child_groups();
  std::lock_guard lock(groups.mutex);
  // Under the lock, so a group cannot be reaped, and its id reused, in between.
  for (pid_t pid : groups.running) ::kill(-pid, SIGKILL);
  return groups.running.size();
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), own_group_(other.own_group_), status_(std::move(other.status_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    status_ = std::move(other.status_);
  }
  return *this;
}

std::optional<pid_t> Child::id() const {
  if (pid_ <= 0 || status_) return std::nullopt;
  return pid_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return failure("no child process");
  int raw = 0;
  pid_t r = reap_now(pid_, raw);
  if (r == 0) return std::optional<ExitStatus>();
  if (r < 0) return errno_failure();
  status_ = decode_status(raw);
  return status_;
}

Result<bool> Child::exited() {
  if (status_) return true;
  if (pid_ <= 0) return failure("no child process");
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
    if (errno != EINTR) return errno_failure();
  }
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return failure("no child process");
  for (;;) {
    // Waited for without reaping, then reaped as try_wait does.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    int raw = 0;
    pid_t r = reap_now(pid_, raw);
    if (r == 0) continue;
    if (r < 0) return errno_failure();
    status_ = decode_status(raw);
    return *status_;
  }
}

Result<> Child::signal(int sig) {
  // A reaped id may already belong to someone else.
  if (status_ || pid_ <= 0) return {};
  if (::kill(own_group_ ? -pid_ : pid_, sig) != 0) return errno_failure();
  return {};
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<Child> spawn_child(const ChildSpec& spec, const ChildStdio& stdio) {
  ExecPlan plan;
  plan.program = spec.program;
  plan.search_path = spec.program.find('/') == std::string::npos;
  plan.fd_limit = descriptor_limit();
  plan.argv_text.push_back(spec.program);
  for (const auto& a : spec.args) plan.argv_text.push_back(a);
  for (auto& a : plan.argv_text) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  std::vector<std::string> env = spec.env;
  for (auto& e : env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  if (spec.cwd) {
    plan.cwd = spec.cwd->string();
    plan.has_cwd = true;
  }

  UniqueFd null_fd;
  if (stdio.in < 0 || stdio.out < 0 || stdio.err < 0) {
    null_fd = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return errno_failure();
  }
  int in = stdio.in >= 0 ? stdio.in : null_fd.get();
  int out = stdio.out >= 0 ? stdio.out : null_fd.get();
  int err = stdio.err >= 0 ? stdio.err : null_fd.get();

  auto report = make_pipe();
  if (!report) return failure(report.error());
  UniqueFd report_read = std::move(report->read), report_write = std::move(report->write);

  pid_t pid = ::fork();
  if (pid < 0) return errno_failure();
  if (pid == 0) run_child(plan, stdio, in, out, err, report_write.get());

  report_write.reset();
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  Child child(pid, stdio.own_group && !stdio.controlling_terminal);
  if (n == static_cast<ssize_t>(sizeof code)) {
    (void)child.wait();
    return failure(Error::from_errno(code));
  }
  if (stdio.own_group || stdio.controlling_terminal) keep_group(pid);  // a session leader leads its group too
  return child;
}

namespace {

// Thrown by the reader that passes the cap, once it has ended the child: the other reader
// is cancelled or sees its output end, and `&&` ends with the throw.
struct OutputOverflow {};

// What both readers have collected, shared by them (they may run on different threads).
struct Collected {
  std::atomic<std::size_t> total{0};
  std::atomic<bool> overflowed{false};
  std::size_t cap;
  Child& child;  // only signalled here; nothing reaps it while the readers run
};

asio::awaitable<void> read_all(asio::posix::stream_descriptor& pipe, std::string& into, Collected& collected) {
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), use_tuple);
    if (n > 0 && collected.total.fetch_add(n) + n > collected.cap) {
      // Only the first throws: two exceptions would reach `&&` as another kind of error.
      if (collected.overflowed.exchange(true)) co_return;
      (void)collected.child.kill();
      throw OutputOverflow{};
    }
    into.append(buf, n);
    if (ec) co_return;
  }
}

std::string byte_count(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

UniqueFd open_pidfd(const Child& child) {
  auto pid = child.id();
  if (!pid) return UniqueFd();
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  if (pidfd) ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
  return pidfd;
}

asio::awaitable<Result<ExitStatus>> wait_for_exit(asio::any_io_executor ex, UniqueFd pidfd,
                                                  std::function<Result<std::optional<ExitStatus>>()> try_reap) {
  if (pidfd) {
    asio::posix::stream_descriptor d(ex, pidfd.release());
    co_await d.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
  }
  asio::steady_timer poll(ex);
  for (;;) {
    auto r = try_reap();
    if (!r) co_return failure(r.error());
    if (*r) co_return **r;
    poll.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await poll.async_wait(use_tuple);
    if (ec) co_return failure(ec.message());
  }
}

namespace {

// Waits for the child's end without holding a thread.
asio::awaitable<Result<ExitStatus>> wait_exit(asio::any_io_executor ex, Child& child) {
  std::function<Result<std::optional<ExitStatus>>()> reap = [&child] { return child.try_wait(); };
  co_return co_await wait_for_exit(ex, open_pidfd(child), std::move(reap));
}

}  // namespace

asio::awaitable<Result<CapturedOutput>> run_captured(asio::any_io_executor ex, ChildSpec spec,
                                                     std::chrono::milliseconds limit, std::size_t max_output) {
  auto out_pipe = make_pipe();
  if (!out_pipe) co_return failure(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) co_return failure(err_pipe.error());
  UniqueFd out_read = std::move(out_pipe->read), out_write = std::move(out_pipe->write);
  UniqueFd err_read = std::move(err_pipe->read), err_write = std::move(err_pipe->write);

  auto spawned = spawn_child(spec, ChildStdio{.in = -1, .out = out_write.get(), .err = err_write.get(),
                                              .own_group = true});
  if (!spawned) co_return failure(spawned.error());
  Child child = std::move(*spawned);
  // Killed and reaped unless it was reaped, however the run ends, also when the awaiting
  // coroutine is abandoned.
  ScopeExit killer([&child] {
    if (child.reaped()) return;
    (void)child.kill();
    (void)child.wait();
  });
  out_write.reset();
  err_write.reset();

  asio::posix::stream_descriptor out(ex, out_read.release()), err(ex, err_read.release());
  CapturedOutput captured;
  Collected collected{.cap = max_output, .child = child};
  auto collect = [&]() -> asio::awaitable<Result<ExitStatus>> {
    bool overflowed = false;
    try {
      co_await (read_all(out, captured.out, collected) && read_all(err, captured.err, collected));
    } catch (const OutputOverflow&) {
      overflowed = true;
    }
    // Reaped by the killer on the way out.
    if (overflowed)
      co_return failure(fmt::format("the command printed more than {}, so it was ended", byte_count(max_output)));
    co_return co_await wait_exit(ex, child);
  };
  asio::steady_timer deadline(ex);
  deadline.expires_after(limit);
  auto outcome = co_await (collect() || deadline.async_wait(use_tuple));
  if (outcome.index() == 1) co_return failure("deadline has elapsed");
  auto status = std::get<0>(std::move(outcome));
  if (!status) co_return failure(status.error());
  captured.status = *status;
  co_return captured;
}

Result<CapturedOutput> run_captured_blocking(ChildSpec spec, std::chrono::milliseconds limit,
                                             std::size_t max_output) {
  asio::io_context io;
  std::optional<Result<CapturedOutput>> result;
  asio::co_spawn(io, run_captured(io.get_executor(), std::move(spec), limit, max_output),
                 [&](std::exception_ptr e, Result<CapturedOutput> r) {
                   if (e)
                     result.emplace(failure("the child's run failed"));
                   else
                     result.emplace(std::move(r));
                 });
  io.run();
  return std::move(*result);
}

Result<> spawn_detached(const ChildSpec& spec) {
  auto spawned = spawn_child(spec, ChildStdio{});
  if (!spawned) return failure(spawned.error());
  std::thread([child = std::move(*spawned)]() mutable { (void)child.wait(); }).detach();
  return {};
}

}  // namespace zelvo
