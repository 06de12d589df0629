// The watcher of a new version's first start: what it waits for, with real processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "update/watcher.hpp"
#include "util/fd.hpp"

using namespace zelvo;
using namespace std::chrono_literals;

TEST(UpdateWatcher, WaitsForTheNewVersionToSayItStarted) {
  enum Does { says_and_runs, says_and_quits, exits, crashes, hangs };
  struct Case {
    const char* what;
    Does does;
    StartOutcome want;
  };
  const Case cases[] = {
      {"says so and runs on", says_and_runs, StartOutcome::started},
      {"says so and quits at once", says_and_quits, StartOutcome::started},
      {"exits 1", exits, StartOutcome::ended},
      {"crashes", crashes, StartOutcome::ended},
      {"hangs", hangs, StartOutcome::timed_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      pipe->read.reset();
      if (c.does == says_and_runs || c.does == says_and_quits) (void)!::write(pipe->write.get(), "started\n", 8);
      if (c.does == exits || c.does == says_and_quits) ::_exit(1);
      if (c.does == crashes) {
        ::signal(SIGSEGV, SIG_DFL);  // a crash, not a sanitizer's report of one
        ::raise(SIGSEGV);
      }
      ::pause();
      ::_exit(0);
    }
    pipe->write.reset();
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ASSERT_TRUE(pidfd) << std::strerror(errno);
    // One that ends has ended before the wait begins: what it said must still count.
    if (c.does != says_and_runs && c.does != hangs) {
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    }
    const auto began = std::chrono::steady_clock::now();
    // Ended or started long before the limit; only the hang waits for it.
    const auto limit = c.does == hangs ? 300ms : 20s;
    EXPECT_EQ(wait_for_start(pipe->read.get(), pid, pidfd.get(), limit), c.want);
    if (c.does != hangs) {
      EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}
