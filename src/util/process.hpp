// Child processes: spawning with a clean start, reaping once, signalling only the unreaped,
// and commands captured with a time limit.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace zelvo {

// What to run. The environment is given whole ("NAME=value" entries).
struct ChildSpec {
  std::string program{};
  std::vector<std::string> args{};  // after the program name
  std::vector<std::string> env{};
  std::optional<std::filesystem::path> cwd{};
};

// How the child exited.
struct ExitStatus {
  int code = -1;    // the exit code, or -1 when a signal ended it
  int signal = 0;   // the signal that ended it, or 0
  bool success() const { return code == 0 && signal == 0; }
};

// A spawned child. Not thread-safe: the owner serialises its use. Once reaped its id is
// forgotten, so it can never be signalled again by mistake (the id may be reused).
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() = default;  // an unreaped child stays a zombie until someone waits; see reap_later

  // The process id while the child is not reaped.
  std::optional<pid_t> id() const;
  // Non-blocking: the exit status once it has ended (and then it is reaped), none while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Non-blocking: whether it has ended, without reaping it, so its id (and its group's) stays
  // its own while what it started is signalled.
  Result<bool> exited();
  // Blocks until it ends.
  Result<ExitStatus> wait();
  // Sends a signal to the child, or to its whole group when it leads its own.
  Result<> signal(int sig);
  Result<> kill() { return signal(SIGKILL); }
  bool reaped() const { return status_.has_value(); }
  const std::optional<ExitStatus>& status() const { return status_; }

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<ExitStatus> status_;
};

// How the child's standard descriptors are set up.
struct ChildStdio {
  int in = -1, out = -1, err = -1;  // -1: the null device
  // The child starts a new session with `in` as its controlling terminal (a pty slave).
  bool controlling_terminal = false;
  // The child leads a new process group, so a time-out can kill everything it started.
  bool own_group = false;
};

// Forks and executes. In the child: default signal handlers, an empty signal mask, every
// descriptor past 2 closed, then the working folder and exec. An exec failure is reported
// as the spawn's error.
Result<Child> spawn_child(const ChildSpec& spec, const ChildStdio& stdio);

// A descriptor that turns readable when the child ends, or none where the system has no
// pidfds. Open it before anything else may reap the child.
UniqueFd open_pidfd(const Child& child);
// Waits without holding a thread until the child has ended, then returns what `try_reap`
// (the child's try_wait, under its owner's lock) reports; without a pidfd it looks every 10 ms.
boost::asio::awaitable<Result<ExitStatus>> wait_for_exit(
    boost::asio::any_io_executor ex, UniqueFd pidfd, std::function<Result<std::optional<ExitStatus>>()> try_reap);

// Every child that leads a process group of its own (captured commands, the terminal, the
// audio helper) is kept in a list until it is reaped, so the exit can end each group
// whatever the code that started it was doing: a coroutine suspended at the exit never
// runs the guard that would kill its child.
// SIGKILL to every such group not yet reaped; returns how many were signalled.
std::size_t end_child_groups();

// The application's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

struct CapturedOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

// What run_captured keeps of both outputs together; a listing or a tool's reply is far less.
inline constexpr std::size_t kMaxCapturedOutput = 1 << 20;

// Runs the child with its input on the null device and both outputs captured, waiting at
// most `limit`. Run it on a strand: its two reads and its deadline share their state. On time-out, once the outputs pass `max_output` bytes together, and when the
// awaiting coroutine is abandoned, the child's whole process group is killed and reaped.
// The time-out's error is "deadline has elapsed".
boost::asio::awaitable<Result<CapturedOutput>> run_captured(boost::asio::any_io_executor ex, ChildSpec spec,
                                                            std::chrono::milliseconds limit,
                                                            std::size_t max_output = kMaxCapturedOutput);

// run_captured on a loop of its own, blocking the calling thread: for blocking jobs.
Result<CapturedOutput> run_captured_blocking(ChildSpec spec, std::chrono::milliseconds limit,
                                             std::size_t max_output = kMaxCapturedOutput);

// Starts the child with its standard descriptors on the null device and reaps it on a thread
// of its own, without looking at how it ended: for programs that may outlive the request.
Result<> spawn_detached(const ChildSpec& spec);

}  // namespace zelvo
