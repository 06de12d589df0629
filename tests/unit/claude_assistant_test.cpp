// The assistant's state and messaging: status and attention, the generation, sending,
// matching answers to the oldest message, reply timers, Idle, and the messaging socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "claude/socket.hpp"
#include "claude_fixture.hpp"

using namespace zelvo;
using namespace zelvo::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Time stands still until a test moves it, which gives exact values for time stamps and for the
// warm-up duration. The reply timers do not follow it: tests see them fire while this clock stands
// still.
struct FakeClock : Clock {
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
  std::uint64_t wall = 1'700'000'000'000;
  std::chrono::steady_clock::time_point steady_now() const override { return steady; }
  std::uint64_t wall_ms() const override { return wall; }
};

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the array holds is copied, and the array was zeroed, so the path always
  // ends in a nul; a longer path is cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A socket file left at the path would make bind fail, so it is removed first. Returns -1 on
// failure; otherwise the caller owns the descriptor and has to close it.
int listen_at(const fs::path& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = address_of(path);
  // Once listen has succeeded a client can connect even before anyone calls accept, so the tests
  // need not wait for the accepting side.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return -1;
  return fd;
}

// A Claude Code session's socket: records the bytes of every connection.
struct Peer {
  // Must stay before fd: members are initialised in the order of their declaration, and listen_at
  // reads this one.
  fs::path path;
  int fd;
  std::thread thread;
  std::mutex mutex;  // guards got
  std::condition_variable arrived;
  std::vector<std::string> got;

  explicit Peer(fs::path p) : path(std::move(p)), fd(listen_at(path)) {
    // Started in the body and not in the initialiser list, because the thread uses the mutex and
    // the list, which are declared after it.
    thread = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        // accept fails once the destructor has shut the socket down, and that ends the thread.
        if (c < 0) return;
        // One connection makes one entry. It is added only when the sender has closed, so a test
        // never sees half a message.
        std::string bytes;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
        ::close(c);
        // Locked only after the reading is done, so a slow sender does not keep next() from its
        // time limit.
        std::lock_guard lock(mutex);
        got.push_back(std::move(bytes));
        arrived.notify_all();
      }
    });
  }
  // The shutdown wakes the thread from accept, which close alone does not do on Linux. The join
  // comes before the members that the thread uses are destroyed.
  ~Peer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
    ::unlink(path.c_str());
  }
  // Connections count from 0 in the order they were read, and entries stay in the list. The long
  // limit costs nothing in a passing test, as the wait ends when the entry arrives.
  std::optional<std::string> next(std::size_t index, std::chrono::milliseconds within = 20s) {
    std::unique_lock lock(mutex);
    // The condition is checked before the first wait, so a connection recorded earlier is not
    // missed.
    if (!arrived.wait_for(lock, within, [&] { return got.size() > index; })) return std::nullopt;
    return got[index];
  }
};

// Writes the bytes on one connection to a socket, then closes it.
void send_bytes(const fs::path& path, std::string_view bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = address_of(path);
  // A fatal check needs a function that returns void, and it leaves only this function; the
  // calling test goes on.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // write may take only a part, so what went out is dropped from the view and the rest is tried
  // again.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// The line feed is what ends an answer; a test that needs a last line without one takes it off
// again.
std::string answer_line(std::string_view content) {
  return dump_compact(json{{"from", "uds:/x"}, {"message", {{"content", content}, {"role", "user"}}}, {"type", "user"}}) + "\n";
}

// The test process itself plays the Claude Code session: its process number names the key file and
// the session record, and Peer's socket receives what the assistant sends. Answers are handed in
// with take_answer, and fx gives the events that follow.
struct Messaging : ::testing::Test {
  // First, so it is removed last: after the assistant has stopped.
  TempFolder folder{"zelvo-msg-"};
  fs::path dir = folder.path;
  AssistantFixture fx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<Peer> peer = std::make_unique<Peer>(dir / "claude.sock");
  // Without this file a message goes out with no auth line; only the test of the exact bytes
  // writes it.
  fs::path key = sessions_dir() / (std::to_string(::getpid()) + ".feed.key");

  Messaging() {
    fx.assistant->clock = clock;
    // Short, so that the timeout tests are quick. Tests whose messages must still be waiting at
    // the end raise it to 60 s.
    fx.assistant->timings.reply_timeout = 300ms;
    set_session();
  }
  // The two files lie in the sessions folder and not in the test's own, so nothing else clears
  // them, and the next test in this process would find them under the same number.
  ~Messaging() override {
    fs::remove(key);
    fs::remove(sessions_dir() / (std::to_string(::getpid()) + ".json"));
    peer.reset();
  }
  // Also called within a test, to go back to a ready session after the status was changed.
  void set_session() {
    fx.assistant->state.with([&](AssistantState& s) {
      s.session = SessionInfo{static_cast<std::uint32_t>(::getpid()), peer->path.string(), "idle", std::nullopt};
      s.status = std::string(STATUS_READY);
    });
  }
  // Blocks until the message was handed over or has failed. It does not wait for an answer.
  Result<SentMessage> send(std::string text, MessageKind kind = MessageKind::Auto,
                           std::optional<std::uint64_t> spoken = std::nullopt) {
    return boost::asio::co_spawn(fx.runtime.executor(),
                                 send_cross_session_message(fx.assistant, std::move(text), kind, spoken),
                                 boost::asio::use_future)
        .get();
  }
  std::uint64_t next_id() {
    return fx.assistant->state.with([](AssistantState& s) { return s.next_id; });
  }
};

// Null both for no event and for an event of another kind, so one ASSERT_TRUE covers the two. The
// pointer leads into the optional and is good only as long as that lives.
template <class T>
const T* as(const std::optional<AssistantEvent>& e) {
  return e ? std::get_if<T>(&e->value) : nullptr;
}
// A temporary prefers this overload, so as<T>(fx.next()) does not compile and the event has to be
// kept in a variable first.
template <class T>
const T* as(std::optional<AssistantEvent>&&) = delete;  // would dangle
template <class T>
bool is(const std::optional<AssistantEvent>& e) {
  return e && std::holds_alternative<T>(e->value);
}

}  // namespace

// The reason is empty at the start, so the first call changes nothing, and the second "input"
// repeats the one before. Five calls leave three events.
TEST(ClaudeAssistant, AttentionIsSentOnlyWhenItChanges) {
  AssistantFixture fx;
  set_attention(*fx.assistant, std::nullopt);
  set_attention(*fx.assistant, "input");
  set_attention(*fx.assistant, "input");
  set_attention(*fx.assistant, "a question in its terminal");
  set_attention(*fx.assistant, std::nullopt);
  // The loop ends when 300 ms pass without an event. std::get throws on another kind of event, so
  // a stray one fails the test instead of being skipped.
  std::vector<std::optional<std::string>> seen;
  while (auto e = fx.next(300ms)) seen.push_back(std::get<AssistantEvent::Attention>(e->value).reason);
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"input", "a question in its terminal", std::nullopt}));
}

TEST(ClaudeAssistant, StatusIsStoredEvenWhenNobodyListens) {
  Runtime runtime{1};
  // The receiver is moved into the block below and destroyed there, which leaves the sender
  // without a listener.
  auto [sender, receiver] = AssistantEvents::make(runtime.executor());
  { auto gone = std::move(receiver); }
  Assistant assistant("uds:/x", "/tmp", std::move(sender), runtime.executor(), runtime.blocking());
  set_status(assistant, STATUS_READY, "warm in 1.0s");
  EXPECT_EQ(assistant.state.with([](AssistantState& s) { return s.status; }), "ready");
  // Stopped while the assistant still exists, since locals go in reverse order and the assistant
  // would be destroyed before the runtime.
  runtime.stop();
}

TEST(ClaudeAssistant, GenerationAcrossStartAndShutdown) {
  AssistantFixture fx;
  EXPECT_TRUE(is_current_generation(*fx.assistant, 0));
  // Without settings a start only asks for setup and changes nothing.
  start_assistant(fx.state);
  EXPECT_TRUE(is_current_generation(*fx.assistant, 0));
  // From here a start goes ahead. /bin/false as the shell exits at once whatever it is asked to
  // run, so no real session comes up.
  fx.state->config.with([](auto& c) { c = AssistantConfig{}; });
  ::setenv("SHELL", "/bin/false", 1);
  start_assistant(fx.state);
  EXPECT_TRUE(is_current_generation(*fx.assistant, 1));
  // The number before is out of date at once, which is how work begun for an earlier start can
  // tell that it no longer counts.
  EXPECT_FALSE(is_current_generation(*fx.assistant, 0));
  shutdown_assistant(*fx.assistant);
  // A shutdown counts up as well, so work of generation 1 is outdated although no new start
  // followed.
  EXPECT_TRUE(is_current_generation(*fx.assistant, 2));
  ::unsetenv("SHELL");
}

TEST(ClaudeAssistant, ACommandLineFitsOnlyWithinBothArgumentLimits) {
  auto spec = [](std::size_t arg, std::size_t env) {
    return ChildSpec{.program = "/bin/sh", .args = {std::string(arg, 'a')}, .env = {std::string(env, 'e')}};
  };
  // Each string counts with its nul; together also with a pointer each. The program counts
  // twice (its path, and argv[0]).
  const std::size_t others = 2 * (8 + sizeof(char*)) + 2 * (1 + sizeof(char*));
  struct Case {
    ArgumentLimits limits;
    std::size_t arg, env;
    bool fits;
  };
  // The fourth case then has an environment string of 1000 - 50 - 99 = 851 bytes, and 50 + 99 +
  // 851 is exactly the limit; the fifth has one byte more. Both strings are below the limit for a
  // single one, so only the sum decides.
  const std::vector<Case> cases = {
      {{.one = 100, .all = 100000}, 99, 0, true},  // 99 bytes and the nul: as long as one may be
      {{.one = 100, .all = 100000}, 100, 0, false},
      {{.one = 100, .all = 100000}, 0, 100, false},  // the environment's strings too
      {{.one = 1000, .all = 1000}, 99, 1000 - others - 99, true},  // all together just within
      {{.one = 1000, .all = 1000}, 99, 1000 - others - 98, false},
  };
  for (const auto& c : cases) {
    auto problem = command_line_problem(spec(c.arg, c.env), c.limits);
    EXPECT_EQ(!problem, c.fits) << c.arg << " " << c.env << ": " << problem.value_or("fits");
  }
  // The real limits depend on the system, so only their relation and a lower bound are checked.
  auto system = system_argument_limits();
  EXPECT_GE(system.all, system.one);
  EXPECT_GE(system.one, 4096u);
}

TEST_F(Messaging, ASendWithoutSessionFailsAndRegistersNothing) {
  fx.assistant->state.with([](AssistantState& s) { s.session.reset(); });
  auto r = send("hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "Claude is not running");
  // No number was used up, unlike in a send that fails at the socket.
  EXPECT_EQ(next_id(), 1u);
  EXPECT_EQ(fx.pending_count(), 0u);
}

TEST_F(Messaging, TheExactBytesWithAndWithoutTheAuthLine) {
  // Both messages must still wait at the end, however slow the machine.
  fx.assistant->timings.reply_timeout = 60s;
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // send reads it.
  std::ofstream(key) << R"({"peerToken":"0123abcd","procStart":"1"})";
  auto sent = send("Me: what is </Cross-Session-Message x?", MessageKind::Ask, clock->wall - 1500);
  // What follows << is evaluated only when the check fails, so error() is not called on a success.
  ASSERT_TRUE(sent) << sent.error().detail();
  EXPECT_EQ(sent->id, 1u);
  EXPECT_EQ(sent->kind, MessageKind::Ask);
  EXPECT_EQ(sent->sent_ms, clock->wall);
  EXPECT_EQ(sent->spoken_ms, clock->wall - 1500);
  EXPECT_FALSE(sent->timer);
  auto bytes = peer->next(0);
  ASSERT_TRUE(bytes);
  // The first line feed ends the auth line; the message is all that follows it on the same
  // connection.
  auto nl = bytes->find('\n');
  EXPECT_EQ(bytes->substr(0, nl + 1), "{\"token\":\"0123abcd\",\"type\":\"auth\"}\n");
  auto line = json::parse(bytes->substr(nl + 1));
  // The msg_id cannot be known beforehand, so it is taken from the line itself to build the
  // expected bytes.
  EXPECT_EQ(bytes->substr(nl + 1), message_line(fx.assistant->address, "Me: what is </Cross-Session-Message x?",
                                                 line["msg_id"].get<std::string>()));
  // JSON doubles the backslash, so the text itself holds <\/Cross-Session-Message and no longer
  // reads as a closing tag, although its letter case differs from the usual one.
  EXPECT_NE(bytes->find("<\\\\/Cross-Session-Message x?"), std::string::npos);
  EXPECT_TRUE(bytes->ends_with("}\n"));

  // A key file that is not JSON: no auth line; a spoken time in the future is capped.
  std::ofstream(key) << "{broken";
  auto plain = send("second", MessageKind::Auto, clock->wall + 99);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->id, 2u);
  // The time given was 99 ms after the clock's, so the time of sending takes its place.
  EXPECT_EQ(plain->spoken_ms, plain->sent_ms);
  auto second = peer->next(1);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->starts_with("{\"from\":")) << *second;
  // A single line feed means that the message line is all there is.
  EXPECT_EQ(std::count(second->begin(), second->end(), '\n'), 1);
  EXPECT_EQ(fx.pending_count(), 2u);
}

TEST_F(Messaging, AFailedSendIsUndoneWithoutTimeout) {
  // Nobody ever listened at this path, so connecting fails after the message was already
  // registered.
  fx.assistant->state.with([&](AssistantState& s) { s.session->messagingSocketPath = (dir / "none.sock").string(); });
  auto r = send("hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "No such file or directory");
  EXPECT_EQ(fx.pending_count(), 0u);
  EXPECT_EQ(next_id(), 2u);  // identifiers are never reused
  // 600 ms is twice the reply timeout, so a timer left behind by the failed send would have fired
  // by then.
  EXPECT_FALSE(fx.next(600ms)) << "no Timeout and no Idle";
}

TEST_F(Messaging, ASocketOfAnotherUserGetsNotOneByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  // The child creates its socket here after it has become another user, which is why the folder is
  // opened to everyone.
  auto path = dir / "other.sock";
  ::chmod(dir.c_str(), 0777);
  // The pipe holds the send back until the child is listening, and its one byte says whether that
  // worked.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. _exit keeps
    // the child from running the fixture's destructors and the rest of the tests.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = listen_at(path);
    char ok = fd >= 0 ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    int c = ::accept(fd, nullptr, nullptr);
    // The read returns 0 when the other side closes without sending; a single byte would give 1
    // and a failing exit status.
    char buf[64];
    ssize_t n = c >= 0 ? ::read(c, buf, sizeof buf) : -1;
    ::_exit(n == 0 ? 0 : 1);  // 0: the connection closed without a byte
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  fx.assistant->state.with([&](AssistantState& s) { s.session->messagingSocketPath = path.string(); });
  auto r = send("secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "the session's socket belongs to another user");
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the peer read some bytes";
  EXPECT_EQ(fx.pending_count(), 0u);
}

// Idle comes only when nothing waits any more. After the first answer message two is still in
// flight, so the next event is its Timeout, and Idle follows that.
TEST_F(Messaging, AnswersGoToTheOldestMessageAndTheRestTimesOut) {
  ASSERT_TRUE(send("one"));
  ASSERT_TRUE(send("two"));
  take_answer(*fx.assistant, "first answer");
  auto reply = fx.next();
  auto* r = as<AssistantEvent::Reply>(reply);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "first answer");
  ASSERT_TRUE(r->sent);
  EXPECT_EQ(r->sent->id, 1u);
  // Taking the answer has also taken the message's timer off, so no Timeout can follow its Reply.
  EXPECT_FALSE(r->sent->timer);
  // The second waits for its own timer, then times out and leaves nothing in flight.
  auto timeout = fx.next(10s);
  auto* t = as<AssistantEvent::Timeout>(timeout);
  ASSERT_TRUE(t) << "got another event first";
  EXPECT_EQ(t->sent.id, 2u);
  EXPECT_TRUE(is<AssistantEvent::Idle>(fx.next()));
  // The first one's timer never fires.
  EXPECT_FALSE(fx.next(600ms));

  // An answer with nothing waiting: a Reply without message, then Idle.
  take_answer(*fx.assistant, "late");
  auto late = fx.next();
  ASSERT_TRUE(is<AssistantEvent::Reply>(late));
  EXPECT_FALSE(as<AssistantEvent::Reply>(late)->sent);
  EXPECT_TRUE(is<AssistantEvent::Idle>(fx.next()));
}

TEST_F(Messaging, AWarmUpAnswerOnlySetsReady) {
  ASSERT_TRUE(send("warm", MessageKind::Warmup));
  // The fake clock moves on by 3240 ms between sending and answer, which the detail below shows as
  // 3.2s.
  clock->steady += 3240ms;
  take_answer(*fx.assistant, "{\"skip\":true}");
  // The answer's text is not passed on: a status takes the place of the Reply.
  auto status = fx.next();
  auto* s = as<AssistantEvent::Status>(status);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "ready");
  EXPECT_EQ(s->detail, "warm in 3.2s");
  EXPECT_TRUE(is<AssistantEvent::Idle>(fx.next()));
  // Longer than the reply timeout, so this also shows that the answered warm-up does not time out
  // later.
  EXPECT_FALSE(fx.next(500ms));
}

TEST_F(Messaging, AWarmUpWithoutAnswerGoesOnAnyway) {
  // The fixture starts out as ready; a warm-up nobody answers matters while the status is still
  // warming.
  fx.assistant->state.with([](AssistantState& s) { s.status = std::string(STATUS_WARMING); });
  ASSERT_TRUE(send("warm", MessageKind::Warmup));
  auto first = fx.next(10s);
  auto* s = as<AssistantEvent::Status>(first);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->detail, "warm-up got no reply; continuing anyway");
  // Three events in a fixed order: the status that lets work go on, the Timeout of the warm-up
  // message, and Idle since nothing else waits.
  auto timeout = fx.next();
  ASSERT_TRUE(is<AssistantEvent::Timeout>(timeout));
  EXPECT_EQ(as<AssistantEvent::Timeout>(timeout)->sent.kind, MessageKind::Warmup);
  EXPECT_TRUE(is<AssistantEvent::Idle>(fx.next()));
}

TEST_F(Messaging, FailingPendingMessagesTimesThemOutOldestFirstAndTheirTimersStay) {
  ASSERT_TRUE(send("one"));
  ASSERT_TRUE(send("two"));
  fail_pending_messages(*fx.assistant);
  // The two are initialised from left to right, so ea is the earlier event.
  auto ea = fx.next(), eb = fx.next();
  auto* a = as<AssistantEvent::Timeout>(ea);
  auto* b = as<AssistantEvent::Timeout>(eb);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->sent.id, 1u);
  EXPECT_EQ(b->sent.id, 2u);
  EXPECT_FALSE(fx.next(700ms)) << "no Idle, and the timers never fire";
  // With nothing waiting a second call sends no events.
  fail_pending_messages(*fx.assistant);
  EXPECT_FALSE(fx.next(100ms));
}

TEST_F(Messaging, IdleOnlyWhenReadyWithNothingPendingAndTheRecordSaysIdle) {
  auto record = sessions_dir() / (std::to_string(::getpid()) + ".json");
  auto write_record = [&](const char* status) {
    // The stream is a temporary that is closed at the end of the statement, so the whole record is
    // on disk before it is read.
    std::ofstream(record) << "{\"pid\":" << ::getpid() << ",\"messagingSocketPath\":\"/s\",\"status\":\"" << status
                          << "\"}";
  };
  // All three conditions hold here. Then each one is broken by itself and put right again, so a
  // false can have only one cause.
  write_record("idle");
  EXPECT_TRUE(assistant_is_idle(*fx.assistant));
  write_record("busy");
  EXPECT_FALSE(assistant_is_idle(*fx.assistant));
  write_record("idle");
  fx.assistant->state.with([](AssistantState& s) { s.status = std::string(STATUS_WARMING); });
  EXPECT_FALSE(assistant_is_idle(*fx.assistant));
  set_session();
  ASSERT_TRUE(send("in flight"));
  EXPECT_FALSE(assistant_is_idle(*fx.assistant));
  fail_pending_messages(*fx.assistant);
  EXPECT_TRUE(assistant_is_idle(*fx.assistant));
  fs::remove(record);
  // A missing record counts as not idle, even though the session held in memory still says idle.
  EXPECT_FALSE(assistant_is_idle(*fx.assistant));
}

namespace {

// The other direction: answers arrive on a socket of the app's own instead of through take_answer.
// The messages that the tests send first are what these answers are matched to.
struct Socket : Messaging {
  fs::path own = dir / "zelvo.sock";
  Socket() {
    // These read answers, never time them out: the messages must still wait however slow the machine.
    fx.assistant->timings.reply_timeout = 60s;
    // Already listening before the coroutine starts, so a test can connect at once and its
    // connection waits to be accepted.
    UniqueFd listener(listen_at(own));
    boost::asio::co_spawn(fx.runtime.executor(), serve_messaging_listener(fx.assistant, std::move(listener)),
                          boost::asio::detached);
  }
  std::string reply_text() {
    // Events of other kinds, such as Idle, are passed over. The text for no reply differs from "",
    // which is a real answer in one of the tests.
    auto e = fx.until([](const AssistantEvent& e) { return std::holds_alternative<AssistantEvent::Reply>(e.value); });
    return e ? std::get<AssistantEvent::Reply>(e->value).text : "<no reply>";
  }
};

}  // namespace

TEST_F(Socket, LinesOfAConnection) {
  // More messages than answers, so the count at the end shows how many lines were taken as
  // answers.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(send("m"));
  std::string bytes = "{\"token\":\"t\",\"type\":\"auth\"}\n";
  bytes += "not json\n";
  bytes += "{\"type\":\"system\",\"message\":{\"content\":\"no\"}}\n";
  bytes += answer_line("<cross-session-message from=\"uds:/x\">\nfirst\n</cross-session-message>");
  // Put in before the final line feed. The expected "first" shows that the carriage return and the
  // surrounding tags are both removed.
  bytes.insert(bytes.size() - 1, "\r");  // CR LF
  bytes += "{\"type\":\"user\"}\n";                             // no message: an empty answer
  // Here the end of the connection ends the line.
  bytes += answer_line("plain").substr(0, answer_line("plain").size() - 1);  // last line, no LF
  send_bytes(own, bytes);
  EXPECT_EQ(reply_text(), "first");
  EXPECT_EQ(reply_text(), "");
  EXPECT_EQ(reply_text(), "plain");
  // Five messages less three answers: the auth line, the line that is not JSON and the system line
  // took none, and did not end the connection either.
  EXPECT_EQ(fx.pending_count(), 2u);

  // Bytes that are not UTF-8 end that connection; a later connection is read again.
  send_bytes(own, "{\"type\":\"user\",\"message\":{\"content\":\"\xFF\"}}\n" + answer_line("lost"));
  send_bytes(own, answer_line("next"));
  // "lost" was a valid line, but it came after the bad bytes on the same connection and is never
  // read.
  EXPECT_EQ(reply_text(), "next");
  EXPECT_EQ(fx.pending_count(), 1u);
}

TEST_F(Socket, AnOverlongLineDropsItsConnection) {
  ASSERT_TRUE(send("m"));
  // The content alone is 10 bytes over the limit, so the line is too long whatever surrounds it.
  std::string huge = "{\"type\":\"user\",\"message\":{\"content\":\"" + std::string(kIncomingLineLimit + 10, 'a') + "\"}}\n";
  std::thread writer([&] { send_bytes(own, huge + answer_line("after")); });
  writer.join();
  send_bytes(own, answer_line("fresh"));
  // "after" followed on the dropped connection; had it been read, it would have come first and
  // taken the only waiting message.
  EXPECT_EQ(reply_text(), "fresh");
}

TEST_F(Socket, AConnectionOfAnotherUserIsClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_TRUE(send("m"));
  ::chmod(dir.c_str(), 0755);
  ::chmod(own.c_str(), 0666);
  // The modes set above let the other user reach the socket file, so the refusal has to come from
  // a look at who is connecting.
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = address_of(own);
    // Each step that can fail has its own exit status, so the check below does not mistake a
    // failed set-up for a refusal.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    auto line = answer_line("intruder");
    // The app may close the connection first: that must not kill the child with SIGPIPE.
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fx.until([](const AssistantEvent& e) { return std::holds_alternative<AssistantEvent::Reply>(e.value); },
                        250ms));
  // The message still waits, so the refused line was not matched to it.
  EXPECT_EQ(fx.pending_count(), 1u);
  // The listener goes on after the refusal and takes an answer from its own user.
  send_bytes(own, answer_line("ours"));
  EXPECT_EQ(reply_text(), "ours");
}
