// The terminal: a process in a pseudo-terminal, its scrollback and viewers, typing, stopping.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "claude/pty.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "claude_fixture.hpp"
#include "temp_folder.hpp"

using namespace zelvo;
using namespace zelvo::testing;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A terminal with its output reader, both ended before the test's executor goes, also when an
// assertion returns early: the reader posts to that executor.
struct RunningTerminal {
  std::shared_ptr<TerminalSession> session;

  RunningTerminal() = default;
  RunningTerminal(RunningTerminal&&) = default;
  ~RunningTerminal() {
    if (session) stop_terminal(*session, 20, 10ms);
  }
  explicit operator bool() const { return session != nullptr; }
  TerminalSession& operator*() const { return *session; }
  TerminalSession* operator->() const { return session.get(); }
};

RunningTerminal run_in_terminal(boost::asio::any_io_executor ex, const std::string& script) {
  UniqueFd reader;
  auto terminal = open_terminal(std::move(ex),
                                ChildSpec{.program = "/bin/sh", .args = {"-c", script}, .env = {"PATH=/usr/bin:/bin"}},
                                30, 100, reader);
  EXPECT_TRUE(terminal) << (terminal ? "" : terminal.error().detail());
  RunningTerminal running;
  if (!terminal) return running;
  running.session = *terminal;
  running.session->start_reader(std::move(reader));
  return running;
}

std::string scrollback(TerminalSession& t) {
  std::lock_guard lock(t.scrollback_mutex);
  return std::string(t.scrollback.begin(), t.scrollback.end());
}

// Runs one terminal write to its end from the test's thread.
TerminalInput::Outcome write_now(boost::asio::any_io_executor ex, TerminalSession& t, std::string bytes,
                                 std::optional<std::chrono::milliseconds> patience = std::nullopt) {
  return boost::asio::co_spawn(ex, write_to_terminal(t, std::move(bytes), patience), boost::asio::use_future).get();
}

bool wait_for(const std::function<bool()>& check, std::chrono::milliseconds within = 20s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

TEST(ClaudeTerminal, ScrollbackKeepsTheLatest256KiB) {
  boost::asio::io_context io;
  TerminalSession t(io.get_executor(), Child{}, UniqueFd{});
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
  TerminalSession t(io.get_executor(), Child{}, UniqueFd{});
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
  Runtime runtime{2};
  // The terminal line discipline turns the typed CR into a line for `read`.
  auto t = run_in_terminal(runtime.executor(), "stty -echo; printf 'ready\\n'; read line; printf 'got[%s]\\n' \"$line\"; sleep 5");
  ASSERT_TRUE(t);
  ASSERT_TRUE(wait_for([&] { return scrollback(*t).find("ready") != std::string::npos; }));
  EXPECT_NE(scrollback(*t).find("ready\r\n"), std::string::npos) << "output comes with CR LF";
  EXPECT_EQ(write_now(runtime.executor(), *t, "hello\r"), TerminalInput::Outcome::queued);
  ASSERT_TRUE(wait_for([&] { return scrollback(*t).find("got[hello]") != std::string::npos; })) << scrollback(*t);
  stop_terminal(*t, 20, 10ms);
  EXPECT_TRUE(t->child.reaped());
  EXPECT_EQ(write_now(runtime.executor(), *t, "into nothing\r"), TerminalInput::Outcome::closed);
}

TEST(ClaudeTerminal, TypingWaitsBeforeReturn) {
  AssistantFixture fx;
  fx.assistant->timings.typing_pause = 300ms;
  // Without a terminal nothing happens.
  EXPECT_EQ(boost::asio::co_spawn(fx.runtime.executor(), type_into_terminal(fx.assistant, "/clear"), boost::asio::use_future).get(),
            Typing::skipped);
  auto t = run_in_terminal(fx.runtime.executor(), "stty raw -echo; dd bs=1 count=7 2>/dev/null | od -c; sleep 5");
  ASSERT_TRUE(t);
  fx.assistant->session.set(t.session);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(boost::asio::co_spawn(fx.runtime.executor(), type_into_terminal(fx.assistant, "/clear"), boost::asio::use_future).get(),
            Typing::typed);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  ASSERT_TRUE(wait_for([&] { return scrollback(*t).find("\\r") != std::string::npos; })) << scrollback(*t);
  EXPECT_NE(scrollback(*t).find("/   c   l   e   a   r  \\r"), std::string::npos) << scrollback(*t);
  fx.assistant->session.take();
  stop_terminal(*t, 20, 10ms);
}

TEST(ClaudeTerminal, AStuckTerminalCostsOnlyItsOwnInput) {
  AssistantFixture fx;
  fx.assistant->timings.typing_room = 200ms;
  auto ex = fx.runtime.executor();
  // Reads nothing: its input buffer fills and stays full (in canonical mode the line
  // discipline would drop what passes a line's length instead).
  auto stuck = run_in_terminal(ex, "stty raw -echo; echo ready; sleep 30");
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(wait_for([&] { return scrollback(*stuck).find("ready") != std::string::npos; }));
  fx.assistant->session.set(stuck.session);
  const std::string paste(1024 * 1024, 'x');
  auto t0 = std::chrono::steady_clock::now();
  std::size_t queued = 0;
  while (queued < 2 * TerminalInput::kLimit && write_now(ex, *stuck, paste, 100ms) == TerminalInput::Outcome::queued)
    queued += paste.size();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "writes waited past their patience";
  EXPECT_GE(queued, TerminalInput::kLimit - paste.size());
  EXPECT_LE(queued, TerminalInput::kLimit + paste.size()) << "what waits is bounded";
  // Typing that finds no room within its time limit says so and types nothing.
  EXPECT_EQ(boost::asio::co_spawn(ex, type_into_terminal(fx.assistant, "/clear"), boost::asio::use_future).get(),
            Typing::no_room);
  // So does a wait that is cancelled.
  auto cancelled = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer soon(co_await boost::asio::this_coro::executor, 50ms);
    auto first = co_await (write_to_terminal(*stuck, paste) || soon.async_wait(boost::asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u) << "the waiting write won";
  };
  boost::asio::co_spawn(boost::asio::make_strand(ex), cancelled, boost::asio::use_future).get();

  // The workers are free: another terminal takes its typing.
  auto other = run_in_terminal(ex, "stty -echo; read line; printf 'got[%s]\\n' \"$line\"; sleep 5");
  ASSERT_TRUE(other);
  ASSERT_EQ(write_now(ex, *other, "hello\r"), TerminalInput::Outcome::queued);
  EXPECT_TRUE(wait_for([&] { return scrollback(*other).find("got[hello]") != std::string::npos; })) << scrollback(*other);

  // Stopping does not wait for the pending write, ends a waiting one, and drops what waits.
  auto waiting = boost::asio::co_spawn(ex, write_to_terminal(*stuck, paste), boost::asio::use_future);
  t0 = std::chrono::steady_clock::now();
  fx.assistant->session.take();
  stop_terminal(*stuck, 20, 10ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(stuck->child.reaped());
  EXPECT_EQ(waiting.get(), TerminalInput::Outcome::closed);
  EXPECT_EQ(write_now(ex, *stuck, "late"), TerminalInput::Outcome::closed);
  stop_terminal(*other, 20, 10ms);
}

TEST(ClaudeTerminal, WritesPastTheLimitWaitInTurnAndNothingIsLost) {
  Runtime runtime{2};
  auto ex = runtime.executor();
  // Starts reading only after the writes below are made; prints the last bytes it got.
  const std::size_t first = TerminalInput::kLimit - 1000, second = 4096, third = 10;
  auto t = run_in_terminal(ex, fmt::format("stty raw -echo; echo ready; sleep 2; head -c {} | tail -c 12; sleep 10",
                                           first + second + third));
  ASSERT_TRUE(t);
  // A line in cooked mode holds 4 KiB and drops the rest: write only once the terminal is raw.
  ASSERT_TRUE(wait_for([&] { return scrollback(*t).find("ready") != std::string::npos; }));
  ASSERT_EQ(write_now(ex, *t, std::string(first, 'a')), TerminalInput::Outcome::queued);
  // Past the limit: waits. The small one after it would fit, but waits its turn.
  auto b = boost::asio::co_spawn(ex, write_to_terminal(*t, std::string(second, 'b')), boost::asio::use_future);
  std::this_thread::sleep_for(50ms);
  auto c = boost::asio::co_spawn(ex, write_to_terminal(*t, std::string(third, 'c')), boost::asio::use_future);
  EXPECT_EQ(b.get(), TerminalInput::Outcome::queued);
  EXPECT_EQ(c.get(), TerminalInput::Outcome::queued);
  EXPECT_TRUE(wait_for([&] { return scrollback(*t).find("bbcccccccccc") != std::string::npos; }, 60s)) << scrollback(*t);
  stop_terminal(*t, 20, 10ms);
}

TEST(ClaudeTerminal, AWaitingWriteCancelledAsTheInputClosesEndsCleanly) {
  // The session's `||` cancels a write that waits for room at about the moment a stop wakes
  // it; under the sanitizer a wait that crossed executors showed a use after free here.
  ::signal(SIGPIPE, SIG_IGN);  // as in the application: the writer may outlive the pipe's reader
  Runtime runtime{4};
  auto ex = runtime.executor();
  const std::string full(TerminalInput::kLimit, 'x');
  for (int round = 0; round < 60; ++round) {
    auto pipe = make_pipe();  // nobody reads it: the input stays full
    ASSERT_TRUE(pipe);
    ::fcntl(pipe->write.get(), F_SETFL, O_NONBLOCK);
    TerminalInput input(ex, pipe->write.get());
    ASSERT_EQ(boost::asio::co_spawn(ex, input.write(full), boost::asio::use_future).get(), TerminalInput::Outcome::queued);
    auto patience = std::chrono::microseconds(100 * (round % 20));
    auto waiting = [&]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer soon(co_await boost::asio::this_coro::executor, patience);
      co_await (input.write("y") || soon.async_wait(boost::asio::use_awaitable));
    };
    auto done = boost::asio::co_spawn(boost::asio::make_strand(ex), waiting, boost::asio::use_future);
    std::this_thread::sleep_for(patience);
    input.close();
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << "round " << round;
    done.get();
  }
}

TEST(ClaudeTerminal, TypingsRunOneAfterAnotherWhole) {
  AssistantFixture fx;
  fx.assistant->timings.typing_pause = 200ms;
  auto t = run_in_terminal(fx.runtime.executor(),
                           "stty raw -echo; echo ready; dd bs=1 count=22 2>/dev/null | od -An -c; sleep 5");
  ASSERT_TRUE(t);
  ASSERT_TRUE(wait_for([&] { return scrollback(*t).find("ready") != std::string::npos; }));  // no echo from now on
  fx.assistant->session.set(t.session);
  auto first = boost::asio::co_spawn(fx.runtime.executor(), type_into_terminal(fx.assistant, "/clear"),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(fx.runtime.executor(), type_into_terminal(fx.assistant, "Write it."),
                                      boost::asio::use_future);
  // Asked when its turn comes: no longer wanted, it types nothing.
  std::function<bool()> unwanted = [] { return false; };
  auto dropped = boost::asio::co_spawn(fx.runtime.executor(), type_into_terminal(fx.assistant, "never", unwanted),
                                       boost::asio::use_future);
  first.get();
  second.get();
  dropped.get();
  write_now(fx.runtime.executor(), *t, "\r\r\r\r\r");  // fills what dd waits for when "never" was dropped
  // What od prints for the 22 bytes, without its spacing: 6 letters, 8 letters, 6 CRs as \r.
  auto printed = [&] {
    std::string seen;
    auto text = scrollback(*t);
    for (char ch : text.substr(text.find("ready") + 5))
      if (ch != ' ' && ch != '\r' && ch != '\n') seen += ch;
    return seen;
  };
  ASSERT_TRUE(wait_for([&] { return printed().size() >= 26; })) << scrollback(*t);
  auto seen = printed();
  EXPECT_TRUE(seen.starts_with("/clear\\rWrite") || seen.starts_with("Writeit.\\r/clear\\r")) << seen;
  EXPECT_EQ(seen.find("never"), std::string::npos) << seen;
  fx.assistant->session.take();
  stop_terminal(*t, 20, 10ms);
}

namespace {

boost::asio::awaitable<void> done_at_once() { co_return; }

// Sets the slot while a wait for its change loses a race, then waits once more.
boost::asio::awaitable<bool> change_after_a_lost_race(TerminalSlot& slot, TerminalSlot::Watcher& watcher,
                                                      std::shared_ptr<TerminalSession> terminal) {
  EXPECT_FALSE(watcher.current());
  slot.set(terminal);
  // Both branches are ready: the first wins, and the loser has taken the wake-up.
  auto first = co_await (done_at_once() || watcher.changed());
  EXPECT_EQ(first.index(), 0u);
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer limit(ex, 2s);
  auto again = co_await (watcher.changed() || limit.async_wait(boost::asio::use_awaitable));
  co_return again.index() == 0 && std::get<0>(again) && watcher.current() == terminal;
}

}  // namespace

TEST(TerminalSlot, AChangeTakenByALosingWaitIsStillSeen) {
  boost::asio::io_context io;
  TerminalSlot slot;
  auto watcher = slot.watch(io.get_executor());
  auto terminal = std::make_shared<TerminalSession>(io.get_executor(), Child{}, UniqueFd{});
  auto seen = boost::asio::co_spawn(io, change_after_a_lost_race(slot, watcher, terminal), boost::asio::use_future);
  io.run();
  EXPECT_TRUE(seen.get()) << "the change was lost";
}

TEST(ClaudeTerminal, StopHangsUpAndKillsOnlyWhatStillRuns) {
  Runtime runtime{2};
  auto polite = run_in_terminal(runtime.executor(), "sleep 30");
  ASSERT_TRUE(polite);
  auto t0 = std::chrono::steady_clock::now();
  stop_terminal(*polite);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  ASSERT_TRUE(polite->child.status());
  EXPECT_EQ(polite->child.status()->signal, SIGHUP);

  auto stubborn = run_in_terminal(runtime.executor(), "trap '' HUP; echo trapped; while :; do sleep 0.05; done");
  ASSERT_TRUE(stubborn);
  ASSERT_TRUE(wait_for([&] { return scrollback(*stubborn).find("trapped") != std::string::npos; }, 10s));
  t0 = std::chrono::steady_clock::now();
  std::thread stopping([&] { stop_terminal(*stubborn); });
  // The watcher's exit check gets the child's lock while the stop sleeps between its checks.
  std::this_thread::sleep_for(300ms);
  auto asked = std::chrono::steady_clock::now();
  { std::lock_guard lock(stubborn->child_mutex); }
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 150ms) << "the stop held the child's lock across its sleeps";
  stopping.join();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s);
  ASSERT_TRUE(stubborn->child.status());
  EXPECT_EQ(stubborn->child.status()->signal, SIGKILL);
  // A reaped child is not signalled again.
  EXPECT_FALSE(stubborn->child.id());
  EXPECT_TRUE(stubborn->child.signal(SIGKILL));
}

TEST(ClaudeTerminal, AStopEndsTheReaderEvenWhenAChildKeepsTheTerminalOpen) {
  // A child that ignores the hang-up keeps the terminal's other side open, so reading would
  // never see the end of output: the stop ends the reader itself, after what was printed.
  Runtime runtime{2};
  TempFolder folder;
  const auto done = folder.path / "done";
  // "early" comes from the child itself, once it ignores the hang-up: before that, the stop's
  // hang-up could end it.
  auto t = run_in_terminal(runtime.executor(), "(trap '' HUP; echo early; sleep 3; echo late; touch '" + done.string() +
                                                   "') & sleep 30");
  ASSERT_TRUE(t);
  ASSERT_TRUE(wait_for([&] { return scrollback(*t).find("early") != std::string::npos; }, 10s));
  stop_terminal(*t, 20, 10ms);
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(done); }, 20s));
  EXPECT_EQ(scrollback(*t).find("late"), std::string::npos) << "the reader went on after the stop";
  // Stopped once: a second stop, and dropping the terminal, wait for nothing.
  stop_terminal(*t, 20, 10ms);
}

TEST(ClaudeTerminal, SpawnFailuresAreErrors) {
  UniqueFd reader;
  boost::asio::io_context io;
  auto t = open_terminal(io.get_executor(), ChildSpec{.program = "/no/such/program", .args = {}, .env = {}}, 30, 100,
                         reader);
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

TEST(ClaudeProcess, TheExitEndsTheGroupOfACommandWhoseRunIsSuspended) {
  // A run that is never resumed (the exit stops the runtime) never runs its kill-on-exit guard.
  TempFolder folder;
  auto pid_file = folder.path / "sleeper";
  auto io = std::make_unique<boost::asio::io_context>();
  auto spec = ChildSpec{.program = "/bin/sh",
                        .args = {"-c", fmt::format("sleep 30 & echo $! > {}; wait", pid_file.string())},
                        .env = {"PATH=/usr/bin:/bin"}};
  boost::asio::co_spawn(*io, run_captured(io->get_executor(), spec, 60s), boost::asio::detached);
  pid_t sleeper = 0;
  ASSERT_TRUE(wait_for([&] {
    io->poll();
    auto text = read_file(pid_file);
    if (text && text->ends_with("\n")) sleeper = std::stoi(*text);
    return sleeper > 0;
  }));
  auto gone = [&] {
    auto stat = read_file(fmt::format("/proc/{}/stat", sleeper));
    return !stat || stat->find(") Z ") != std::string::npos;
  };
  EXPECT_FALSE(gone());
  EXPECT_GE(end_child_groups(), 1u);
  EXPECT_TRUE(wait_for(gone, 5s)) << "what the command started outlived the exit";
  io.reset();  // the run's guard reaps the shell it ended
}
