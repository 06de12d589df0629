// Launching the stand-in `claude`, and new conversations: "/clear", the waits, the warm-up.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "claude/socket.hpp"
#include "claude_fixture.hpp"
#include "held_save.hpp"
#include "util/scope_exit.hpp"

using namespace zelvo;
using namespace zelvo::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

int listen_unix(const fs::path& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return -1;
  return fd;
}

struct Conversation : ::testing::Test {
  // First, so it is removed last: after the assistant and its stand-in have stopped writing there.
  TempFolder folder{"zelvo-conv-"};
  fs::path dir = folder.path;
  fs::path own = dir / "zelvo.sock";
  AssistantFixture fx{"uds:" + own.string()};

  Conversation() {
    ::setenv("SHELL", (source_dir() / "tests/standin/login-shell").c_str(), 1);
    ::setenv("STANDIN_DIR", dir.c_str(), 1);
    script(R"({"answer":{"delayMs":100,"replies":["{\"skip\":true}"]}})");
    fx.assistant->timings.second_idle_wait = 3s;
    fx.state->config.with([](auto& c) { c = AssistantConfig{}; });
    boost::asio::co_spawn(fx.runtime.executor(), serve_messaging_listener(fx.assistant, UniqueFd(listen_unix(own))),
                          boost::asio::detached);
  }
  ~Conversation() override {
    ::unsetenv("SHELL");
    ::unsetenv("STANDIN_DIR");
  }
  void script(const std::string& text) {
    std::ofstream(dir / "script.json.tmp") << text;
    fs::rename(dir / "script.json.tmp", dir / "script.json");
  }
  std::vector<json> log() {
    std::vector<json> out;
    std::ifstream file(dir / "log.jsonl");
    // The stand-in may be writing its last line right now.
    for (std::string line; std::getline(file, line);) {
      auto entry = json::parse(line, nullptr, false);
      if (!entry.is_discarded()) out.push_back(std::move(entry));
    }
    return out;
  }
  int count(std::string_view event, std::string_view text = {}) {
    int n = 0;
    for (auto& e : log())
      n += e["event"] == event && (text.empty() || e.value("text", "") == text);
    return n;
  }
  // The stand-in logs what reaches its terminal as it reads it, which on a busy machine may be
  // after our own next event: give it up to 10 s.
  int count_soon(std::string_view event, std::string_view text = {}) {
    for (int i = 0; i < 500 && count(event, text) == 0; ++i) std::this_thread::sleep_for(20ms);
    return count(event, text);
  }
  std::optional<AssistantEvent> status(std::string_view state, std::string_view detail_start = {},
                                       std::chrono::milliseconds within = 20s) {
    return fx.until(
        [&](const AssistantEvent& e) {
          auto* s = std::get_if<AssistantEvent::Status>(&e.value);
          return s && s->state == state && s->detail.starts_with(detail_start);
        },
        within);
  }
  void start_ready() {
    start_assistant(fx.state);
    ASSERT_TRUE(status("ready", "warm in")) << "the stand-in did not come up";
    // The warm-up's answer leaves nothing in flight.
    auto idle = fx.next();
    ASSERT_TRUE(idle && std::holds_alternative<AssistantEvent::Idle>(idle->value));
  }
  void new_conversation_task(bool warm) {
    boost::asio::co_spawn(fx.runtime.executor(), new_conversation(fx.state, warm), boost::asio::detached);
  }
};

}  // namespace

TEST_F(Conversation, ClearsOnceThenWarmsUpAgain) {
  start_ready();
  EXPECT_EQ(count("received"), 1);
  new_conversation_task(true);
  new_conversation_task(true);  // while the first one runs: nothing
  ASSERT_TRUE(status("warming", "new conversation; warming up tools", 10s));
  EXPECT_EQ(count_soon("typed", "/clear"), 1);
  EXPECT_EQ(count_soon("clear"), 1);
  ASSERT_TRUE(status("ready", "warm in", 10s));
  EXPECT_EQ(count("received"), 2);
  EXPECT_EQ(count("typed", "/clear"), 1);
}

TEST_F(Conversation, WithoutWarmUpItEndsWithIdle) {
  start_ready();
  new_conversation_task(false);
  ASSERT_TRUE(fx.until([](const AssistantEvent& e) { return std::holds_alternative<AssistantEvent::Idle>(e.value); }, 10s));
  EXPECT_EQ(count_soon("typed", "/clear"), 1);
  EXPECT_EQ(count("received"), 1);
  EXPECT_FALSE(fx.assistant->state.with([](AssistantState& s) { return s.clearing; }));
}

TEST_F(Conversation, AClaudeThatExitsMeanwhileStaysDown) {
  start_ready();
  script(R"({"clearMs":60000})");
  new_conversation_task(true);
  ASSERT_EQ(count_soon("typed", "/clear"), 1);
  script(R"({"exit":true})");
  ASSERT_TRUE(status("down", "Claude exited", 20s));
  // The second wait runs out; no "warming", no "ready" after "down", then Idle.
  auto next = fx.until([](const AssistantEvent& e) {
    return std::holds_alternative<AssistantEvent::Idle>(e.value) || std::holds_alternative<AssistantEvent::Status>(e.value);
  }, 8s);
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<AssistantEvent::Idle>(next->value));
  EXPECT_EQ(fx.assistant->state.with([](AssistantState& s) { return s.status; }), "down");
  // Not up any more: a new conversation does nothing at all.
  new_conversation_task(true);
  EXPECT_FALSE(fx.next(1500ms));
}

TEST_F(Conversation, RapidRestartsLeaveOneClaude) {
  start_ready();
  for (int i = 0; i < 3; ++i) start_assistant(fx.state);
  ASSERT_TRUE(status("ready", "warm in", 30s));
  // A replaced Claude is gone once it has been reaped; a leaked one would stay.
  int alive = 0, started = 0;
  for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(20ms)) {
    alive = started = 0;
    for (auto& e : log())
      if (e["event"] == "start") {
        ++started;
        alive += process_is_alive(e["pid"].get<int>());
      }
    if (alive <= 1) break;
  }
  EXPECT_EQ(alive, 1) << started << " started";
  // The ones skipped as stale never started a terminal.
  EXPECT_LE(started, 3);
}

TEST_F(Conversation, ALaunchWhoseSaveOutlastsTheShutdownStartsNoClaude) {
  // The prompt's write waits behind a held one, as on a busy disk.
  HeldSave disk(fx.assistant->workspace / "assistant-prompt.md", "held");
  // A terminal's stop would wait for a free blocking thread: a Claude started by mistake
  // lives long enough to be seen.
  std::promise<void> busy;
  ScopeExit free_pool([&] { busy.set_value(); });
  auto held = busy.get_future().share();
  for (int i = 0; i < 16; ++i) boost::asio::post(fx.runtime.blocking(), [held] { held.wait(); });

  start_assistant(fx.state);
  ASSERT_TRUE(status("starting", "launching Claude Code"));
  shutdown_assistant(*fx.assistant);
  disk.end();
  for (int i = 0; i < 250 && fx.assistant->launch_lock.is_locked() && count("start") == 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count("start"), 0);
  EXPECT_FALSE(fx.assistant->launch_lock.is_locked()) << "the launch has not ended";
  EXPECT_FALSE(fx.assistant->session.get());
}
