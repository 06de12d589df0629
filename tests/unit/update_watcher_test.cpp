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

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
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

// Without a port to look at, the version's word that it started stands for serving.
TEST(UpdateWatcher, AVersionProvesItselfOnlyByRunningOnOrQuittingAfterItStarted) {
  enum Does { says_and_runs, says_and_quits, says_and_ends, quits_unstarted, exits, crashes, hangs };
  struct Case {
    const char* what;
    Does does;
    bool proven;
    const char* reason;
  };
  const Case cases[] = {
      {"says so and runs on", says_and_runs, true, ""},
      {"says so and is quit", says_and_quits, true, ""},
      {"says so and ends without a quit", says_and_ends, false, "it ended after it had served its page, without being quit"},
      {"says it quit but never started", quits_unstarted, false, "it ended before it served its page"},
      {"exits 1", exits, false, "it ended before it served its page"},
      {"crashes", crashes, false, "it ended before it served its page"},
      {"hangs", hangs, false, "it had not served its page after 1 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      pipe->read.reset();
      auto say = [&](std::string_view word) { (void)!::write(pipe->write.get(), word.data(), word.size()); };
      if (c.does == says_and_runs || c.does == says_and_quits || c.does == says_and_ends) say("started\n");
      if (c.does == says_and_quits || c.does == quits_unstarted) say("quit\n");
      if (c.does != says_and_runs && c.does != hangs && c.does != crashes) ::_exit(c.does == exits ? 1 : 0);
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
    // One that ends has ended before the watch begins: what it said must still count.
    if (c.does != says_and_runs && c.does != hangs) {
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    }
    const auto began = std::chrono::steady_clock::now();
    // Only a version still there waits for the end of the watch.
    const bool runs_on = c.does == says_and_runs || c.does == hangs;
    auto verdict = watch_first_start(pipe->read.get(), pid, pidfd.get(), runs_on ? 1s : 20s);
    EXPECT_EQ(verdict.proven, c.proven);
    EXPECT_EQ(verdict.reason, c.reason);
    EXPECT_EQ(verdict.running, runs_on);
    if (!runs_on) {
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
    auto verdict = watch_first_start(-1, pid, pidfd.get(), 800ms, c.port);
    EXPECT_EQ(verdict.proven, c.serves);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}


namespace {

// A bundle, a staged copy beside it and a data folder, with the record of that update.
struct Staged {
  TempFolder dir{"zelvo-pending-"};
  fs::path apps = dir.path / "Apps", data = dir.path / "data";
  fs::path bundle = apps / "Zelvo.app", exe = bundle / "bin/zelvo";
  fs::path staged = apps / ".Zelvo.app.new-42";
  Staged() {
    fs::create_directories(data);
    for (const auto& b : {bundle, staged, apps / "Other.app"}) {
      fs::create_directories(b / "bin");
      EXPECT_TRUE(write_file_atomic(b / "bin/zelvo", b.filename().string()));
    }
  }
  PendingUpdate record(PendingState state, std::string version = "0.3.17", std::string installed = APP_VERSION) const {
    return PendingUpdate{version, installed, bundle, staged, "bin/zelvo", state, state == PendingState::watching ? 99999999 : 0};
  }
  std::string tree() const {
    std::string out;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(apps)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out += n + " ";
    return out;
  }
};

std::int64_t wall_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

TEST(UpdateRecord, IsReadBackOnlyWhole) {
  Staged s;
  for (auto state : {PendingState::staged, PendingState::watching, PendingState::proven}) {
    const auto pending = s.record(state);
    ASSERT_TRUE(write_pending_update(s.data, pending));
    EXPECT_EQ(read_pending_update(s.data), pending);
  }
  ASSERT_TRUE(clear_pending_update(s.data));
  bool damaged = false;
  EXPECT_EQ(read_pending_update(s.data, &damaged), std::nullopt);
  EXPECT_FALSE(damaged) << "no record is not a damaged one";
  EXPECT_TRUE(clear_pending_update(s.data)) << "nothing to clear is no failure";
  const char* refused[] = {
      R"({"version":"0.3.17","installedVersion":"0.3.16","bundle":"/a/Zelvo.app","staged":"/a/.Zelvo.app.new-1","executable":"/bin/sh","state":"staged"})",
      R"({"version":"0.3.17","installedVersion":"0.3.16","bundle":"/a/Zelvo.app","staged":"/a/.Zelvo.app.new-1","executable":"../x","state":"staged"})",
      R"({"version":"0.3.17","bundle":"/a/Zelvo.app","staged":"/a/.Zelvo.app.new-1","executable":"bin/zelvo","state":"staged"})",
      R"({"version":"0.3.17","installedVersion":"0.3.16","bundle":"/a/Zelvo.app","staged":"/a/.Zelvo.app.new-1","executable":"bin/zelvo","state":"watching"})",
      R"({"version":"0.3.17","installedVersion":"0.3.16","bundle":"/a/Zelvo.app","staged":"/a/.Zelvo.app.new-1","executable":"bin/zelvo","state":"done"})",
      "{\"version\":",
  };
  for (const char* text : refused) {
    ASSERT_TRUE(write_file_atomic(s.data / "update-pending.json", text));
    damaged = false;
    EXPECT_EQ(read_pending_update(s.data, &damaged), std::nullopt) << text;
    EXPECT_TRUE(damaged) << text;
  }
}

// What a start does with a record by its own facts (a start that runs the staged version, or
// that finishes a trade, becomes another process: the acceptance tests show those).
TEST(UpdateRecord, AStartCompletesItByItsOwnVersionAndTouchesOnlyTheStagedCopy) {
  struct Case {
    const char* what;
    std::function<void(Staged&)> write;  // the record as the start finds it
    std::string log;                     // in the start's log
    const char* tree;                    // what is left beside the bundle
    bool failed;                         // failedUpdate names 0.3.17
  };
  const auto other = [](Staged& s, fs::path staged) {
    auto p = s.record(PendingState::watching);
    p.staged = std::move(staged);
    ASSERT_TRUE(write_pending_update(s.data, p));
  };
  const Case cases[] = {
      {"its watch is gone", [](Staged& s) { ASSERT_TRUE(write_pending_update(s.data, s.record(PendingState::watching))); },
       std::string("update: 0.3.17 did not start: its watch ended before it had proven itself; ") + APP_VERSION + " runs on",
       "Other.app Zelvo.app ", true},
      {"traded already", [](Staged& s) { ASSERT_TRUE(write_pending_update(s.data, s.record(PendingState::proven, APP_VERSION, "0.3.15"))); },
       std::string("update: ") + APP_VERSION + " is installed", "Other.app Zelvo.app ", false},
      {"another folder", [&](Staged& s) { other(s, s.apps / "Other.app"); },
       "which is not a copy staged beside", ".Zelvo.app.new-42 Other.app Zelvo.app ", false},
      {"the bundle itself", [&](Staged& s) { other(s, s.bundle); },
       "which is not a copy staged beside", ".Zelvo.app.new-42 Other.app Zelvo.app ", false},
      {"a folder elsewhere", [&](Staged& s) { other(s, s.dir.path / ".Zelvo.app.new-42"); },
       "which is not a copy staged beside", ".Zelvo.app.new-42 Other.app Zelvo.app ", false},
      {"a record of two other versions", [](Staged& s) { ASSERT_TRUE(write_pending_update(s.data, s.record(PendingState::watching, "0.3.15", "0.3.14"))); },
       std::string("and this is ") + APP_VERSION + "; nothing is removed", ".Zelvo.app.new-42 Other.app Zelvo.app ", false},
      {"a damaged record", [](Staged& s) { ASSERT_TRUE(write_file_atomic(s.data / "update-pending.json", "{\"state\":")); },
       "it is not a whole record; nothing is removed", ".Zelvo.app.new-42 Other.app Zelvo.app ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Staged s;
    c.write(s);
    ::testing::internal::CaptureStderr();
    complete_pending_update(s.data, s.exe, 60s);
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(s.tree(), c.tree);
    EXPECT_EQ(read_file(s.exe).value_or(""), "Zelvo.app") << "the installed bundle is never touched";
    EXPECT_FALSE(fs::exists(s.data / "update-pending.json"));
    auto failed = read_failed_update(s.data, wall_s());
    EXPECT_EQ(failed.has_value(), c.failed);
    if (failed) {
      EXPECT_EQ(failed->version, "0.3.17");
    }
  }
}

TEST(UpdateRecord, AnotherBundlesRecordIsLeftAlone) {
  Staged s;
  const auto pending = s.record(PendingState::watching);
  ASSERT_TRUE(write_pending_update(s.data, pending));
  complete_pending_update(s.data, s.apps / "Other.app/bin/zelvo", 60s);
  EXPECT_EQ(read_pending_update(s.data), pending);
  EXPECT_TRUE(fs::exists(s.staged));
}

// A second start waits for the one that holds the record, then reads it again: it never acts
// on what it read before the first one completed it.
TEST(UpdateRecord, ASecondStartWaitsForTheFirstAndReadsAgain) {
  Staged s;
  ASSERT_TRUE(write_pending_update(s.data, s.record(PendingState::watching)));
  auto first = lock_pending_update(s.data);
  ASSERT_TRUE(first);
  std::atomic<bool> done{false};
  std::thread second([&] {
    complete_pending_update(s.data, s.exe, 60s);
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done) << "the second start did not wait";
  // The first completes it: the staged version has proven itself and traded places.
  ASSERT_TRUE(clear_pending_update(s.data));
  first->reset();
  second.join();
  EXPECT_TRUE(fs::exists(s.staged)) << "the second start dropped a copy on the word of a record already completed";
  EXPECT_FALSE(read_failed_update(s.data, wall_s()));
}
