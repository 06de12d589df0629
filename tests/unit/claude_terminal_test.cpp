// The terminal: a process in a pseudo-terminal, its scrollback and viewers, typing, stopping.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "claude/pty.hpp"
#include "claude_fixture.hpp"

using namespace zelvo;
using namespace zelvo::testing;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<TerminalSession> run_in_terminal(const std::string& script) {
  UniqueFd reader;
  auto terminal = open_terminal(ChildSpec{.program = "/bin/sh", .args = {"-c", script}, .env = {"PATH=/usr/bin:/bin"}},
                                30, 100, reader);
  EXPECT_TRUE(terminal) << (terminal ? "" : terminal.error().detail());
  if (!terminal) return nullptr;
  std::thread(pump_terminal_output, std::move(reader), *terminal).detach();
  return *terminal;
}

std::string scrollback(TerminalSession& t) {
  std::lock_guard lock(t.scrollback_mutex);
  return std::string(t.scrollback.begin(), t.scrollback.end());
}

bool wait_for(const std::function<bool()>& check, std::chrono::milliseconds within = 5s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

TEST(ClaudeTerminal, ScrollbackKeepsTheLatest256KiB) {
  TerminalSession t(Child{}, UniqueFd{});
  std::string all;
  for (int i = 0; i < 300; ++i) {
    std::string chunk(1000, static_cast<char>('a' + i % 26));
    all += chunk;
    t.record_output(std::make_shared<const std::string>(chunk));
  }
  EXPECT_EQ(scrollback(t), all.substr(all.size() - TerminalSession::kScrollbackLimit));
}

TEST(ClaudeTerminal, AViewerGetsEveryByteOnceAcrossItsSnapshot) {
  boost::asio::io_context io;
  TerminalSession t(Child{}, UniqueFd{});
  t.record_output(std::make_shared<const std::string>("before "));
  auto view = attach_viewer(t, io.get_executor());
  t.record_output(std::make_shared<const std::string>("after"));
  EXPECT_EQ(view.scrollback, "before ");
  auto item = view.receiver.try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(*item->value, "after");
  EXPECT_FALSE(view.receiver.try_recv());
}

TEST(ClaudeTerminal, OutputTypingAndCarriageReturns) {
  // The terminal line discipline turns the typed CR into a line for `read`.
  auto t = run_in_terminal("stty -echo; printf 'ready\\n'; read line; printf 'got[%s]\\n' \"$line\"; sleep 5");
  ASSERT_TRUE(t);
  ASSERT_TRUE(wait_for([&] { return scrollback(*t).find("ready") != std::string::npos; }));
  EXPECT_NE(scrollback(*t).find("ready\r\n"), std::string::npos) << "output comes with CR LF";
  write_to_terminal(*t, "hello\r");
  ASSERT_TRUE(wait_for([&] { return scrollback(*t).find("got[hello]") != std::string::npos; })) << scrollback(*t);
  stop_terminal(*t, 20, 10ms);
  EXPECT_TRUE(t->child.reaped());
  write_to_terminal(*t, "into nothing\r");  // quietly
}

TEST(ClaudeTerminal, TypingWaitsBeforeReturn) {
  AssistantFixture fx;
  fx.assistant->timings.typing_pause = 300ms;
  // Without a terminal nothing happens.
  boost::asio::co_spawn(fx.runtime.executor(), type_into_terminal(fx.assistant, "/clear"), boost::asio::use_future).get();
  auto t = run_in_terminal("stty raw -echo; dd bs=1 count=7 2>/dev/null | od -c; sleep 5");
  ASSERT_TRUE(t);
  fx.assistant->session.set(t);
  auto t0 = std::chrono::steady_clock::now();
  boost::asio::co_spawn(fx.runtime.executor(), type_into_terminal(fx.assistant, "/clear"), boost::asio::use_future).get();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  ASSERT_TRUE(wait_for([&] { return scrollback(*t).find("\\r") != std::string::npos; })) << scrollback(*t);
  EXPECT_NE(scrollback(*t).find("/   c   l   e   a   r  \\r"), std::string::npos) << scrollback(*t);
  fx.assistant->session.take();
  stop_terminal(*t, 20, 10ms);
}

TEST(ClaudeTerminal, StopHangsUpAndKillsOnlyWhatStillRuns) {
  auto polite = run_in_terminal("sleep 30");
  ASSERT_TRUE(polite);
  auto t0 = std::chrono::steady_clock::now();
  stop_terminal(*polite);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  ASSERT_TRUE(polite->child.status());
  EXPECT_EQ(polite->child.status()->signal, SIGHUP);

  auto stubborn = run_in_terminal("trap '' HUP; while :; do sleep 0.05; done");
  ASSERT_TRUE(stubborn);
  std::this_thread::sleep_for(200ms);  // the trap is set
  t0 = std::chrono::steady_clock::now();
  stop_terminal(*stubborn);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s);
  ASSERT_TRUE(stubborn->child.status());
  EXPECT_EQ(stubborn->child.status()->signal, SIGKILL);
  // A reaped child is not signalled again.
  EXPECT_FALSE(stubborn->child.id());
  EXPECT_TRUE(stubborn->child.signal(SIGKILL));
}

TEST(ClaudeTerminal, SpawnFailuresAreErrors) {
  UniqueFd reader;
  auto t = open_terminal(ChildSpec{.program = "/no/such/program", .args = {}, .env = {}}, 30, 100, reader);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().detail(), "No such file or directory");
  auto cwd = spawn_child(ChildSpec{.program = "/bin/true", .args = {}, .env = {}, .cwd = "/no/such/folder"}, {});
  ASSERT_FALSE(cwd);
}

TEST(ClaudeProcess, ChildrenStartClean) {
  // Default handlers and an empty mask even when we ignore or block signals, and none of
  // our descriptors.
  ::signal(SIGINT, SIG_IGN);
  sigset_t block, old;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto child = spawn_child(
      ChildSpec{.program = "/bin/sh",
                .args = {"-c", "grep -E '^(SigBlk|SigIgn)' /proc/self/status; ls /proc/self/fd | wc -l"},
                .env = {}},
      ChildStdio{.in = -1, .out = out[1], .err = -1});
  ::close(out[1]);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGINT, SIG_DFL);
  ::close(leaked);
  ASSERT_TRUE(child);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ASSERT_TRUE(child->wait());
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
  EXPECT_NE(text.find("SigIgn:\t0000000000000000"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("4\n")) << text;  // 0, 1, 2 and the one ls opens
}
