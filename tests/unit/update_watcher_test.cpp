// The watcher of a new version's first start: what it waits for, with real processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <string_view>
#include <thread>

#include "identity.hpp"
#include "update/watcher.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "temp_folder.hpp"

using namespace zelvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zelvo::testing::TempFolder;

namespace {

// A listener on 127.0.0.1; with `answer`, each connection gets one HTTP reply and is closed.
struct Listener {
  UniqueFd fd;
  std::uint16_t port = 0;
  std::thread server;
  explicit Listener(bool answer) {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    if (answer) server = std::thread([this] {
      for (;;) {
        int c = ::accept(fd.get(), nullptr, nullptr);
        if (c < 0) return;
        char buf[256];
        (void)!::read(c, buf, sizeof buf);
        constexpr std::string_view reply = "HTTP/1.1 403 Forbidden\r\n\r\n";
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }
  ~Listener() {
    ::shutdown(fd.get(), SHUT_RDWR);
    if (server.joinable()) server.join();
  }
};

}  // namespace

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

// Serving the page counts as started, whether the version says so or not; a port that takes
// connections but never answers (a version on its way out, or a stuck one) does not.
TEST(UpdateWatcher, APageThatAnswersCountsAsStarted) {
  Listener answers(true), silent(false);
  UniqueFd closed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(closed.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(closed.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t nobody = ntohs(addr.sin_port);  // bound, never listening
  struct Case {
    const char* what;
    std::uint16_t port;
    bool serves;
  } cases[] = {{"answers HTTP", answers.port, true}, {"accepts but never answers", silent.port, false},
               {"nothing listens", nobody, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(serves_http(c.port, 500ms), c.serves);
    // The same through the wait, with a version that runs on and says nothing.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    EXPECT_EQ(wait_for_start(-1, pid, pidfd.get(), 800ms, c.port), c.serves ? StartOutcome::serving : StartOutcome::timed_out);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

namespace {

PendingStart pending_in(const fs::path& apps, std::int64_t deadline_ms) {
  return PendingStart{"0.3.17", "0.3.16", apps / "Zelvo.app", apps / ".Zelvo.app.old-42", "bin/zelvo", deadline_ms};
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

TEST(UpdateWatcher, ThePendingWatchIsReadBackOnlyWhole) {
  TempFolder dir{"zelvo-pending-"};
  const auto pending = pending_in(dir.path / "Apps", 1234);
  ASSERT_TRUE(write_pending_start(dir.path / "data", pending));
  EXPECT_EQ(read_pending_start(dir.path / "data"), pending);
  ASSERT_TRUE(clear_pending_start(dir.path / "data"));
  EXPECT_EQ(read_pending_start(dir.path / "data"), std::nullopt);
  EXPECT_TRUE(clear_pending_start(dir.path / "data")) << "nothing to clear is no failure";
  // Only a copy beside the bundle is ever put back or removed.
  const char* refused[] = {
      R"({"version":"0.3.17","previousVersion":"0.3.16","bundle":"/a/Zelvo.app","previous":"/b/.Zelvo.app.old-1","executable":"bin/zelvo","deadline":1})",
      R"({"version":"0.3.17","previousVersion":"0.3.16","bundle":"/a/Zelvo.app","previous":"/a/.Zelvo.app.old-1","executable":"/bin/sh","deadline":1})",
      R"({"version":"0.3.17","previousVersion":"0.3.16","bundle":"/a/Zelvo.app","previous":"/a/.Zelvo.app.old-1","executable":"../x","deadline":1})",
      R"({"version":"0.3.17","bundle":"/a/Zelvo.app","previous":"/a/.Zelvo.app.old-1","executable":"bin/zelvo","deadline":1})",
      R"({"version":"0.3.17","previousVersion":"0.3.16","bundle":"/a/Zelvo.app","previous":"/a/.Zelvo.app.old-1","executable":"bin/zelvo","deadline":"1"})",
      "{\"version\":",
  };
  for (const char* text : refused) {
    ASSERT_TRUE(write_file_atomic(dir.path / "data/update-pending.json", text));
    EXPECT_EQ(read_pending_start(dir.path / "data"), std::nullopt) << text;
  }
}

// What a start does with a pending watch that it does not put back (putting back starts the
// previous version in place of this process, so the acceptance tests show that).
TEST(UpdateWatcher, AStartLeavesAWatchInTimeOrAnotherBundlesAlone) {
  TempFolder dir{"zelvo-pending-"};
  const auto apps = dir.path / "Apps", data = dir.path / "data";
  const auto exe = apps / "Zelvo.app/bin/zelvo";
  fs::create_directories(exe.parent_path());
  fs::create_directories(apps / ".Zelvo.app.old-42/bin");
  struct Case {
    const char* what;
    std::int64_t deadline_ms;
    fs::path executable;
  } cases[] = {
      {"within its deadline", wall_ms() + 60'000, exe},
      {"past it, but another bundle's", wall_ms() - 1, dir.path / "Other.app/bin/zelvo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pending = pending_in(apps, c.deadline_ms);
    ASSERT_TRUE(write_pending_start(data, pending));
    EXPECT_EQ(complete_pending_start(data, c.executable), pending.previous);
    EXPECT_EQ(read_pending_start(data), pending);
    EXPECT_TRUE(fs::exists(pending.previous));
  }
  // Past its deadline with no watcher, and a previous copy that cannot start: the new version
  // stays in place, and update.json says so.
  ASSERT_TRUE(write_pending_start(data, pending_in(apps, wall_ms() - 1)));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(complete_pending_start(data, exe), std::nullopt);
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("update: 0.3.17 did not start (it had not started when its watch ended), and 0.3.16 can't be put back: "
                     "the previous version does not start: No such file or directory; 0.3.17 stays"),
            std::string::npos) << log;
  EXPECT_EQ(read_pending_start(data), std::nullopt);
  auto failed = read_failed_update(data, wall_ms() / 1000);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->version, "0.3.17");
  EXPECT_FALSE(failed->restored);
  EXPECT_TRUE(fs::exists(apps / ".Zelvo.app.old-42")) << "nothing was swapped";
}
