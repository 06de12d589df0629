// Which pending lines are worth sending, the text they go out as, and the order in which a
// page learns of a send.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "claude_fixture.hpp"
#include "pipeline/sender.hpp"
#include "pipeline/transcript.hpp"

using namespace zelvo;
using namespace zelvo::testing;
namespace fs = std::filesystem;

TEST(HasSubstance, QuestionMarkOrFourWordsAfterTheColon) {
  struct Case {
    std::vector<TranscriptLine> lines;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"Ana: one two three"}, false},
      {{"Ana: one two three", "Bo: yes no maybe"}, false},
      {{"Ana: one two three", "Bo: one two three four"}, true},
      {{"Ana: why?"}, true},
      {{"Who?: ok"}, true},                        // the speaker part counts too
      {{"Ana: a:b c d e"}, true},                   // only the first colon splits
      {{"Dr: Who: one two three"}, true},           // a colon in the name moves the split
      {{"no colon at all here"}, true},             // the whole line counts
      {{"Ana:\xC2\xA0one\xE3\x80\x80two\xE2\x80\x83three\tfour"}, true},  // Unicode white space splits
      {{"Ana:   one    two   three   "}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_substance(c.lines), c.expected) << (c.lines.empty() ? "(none)" : c.lines.back());
  }
}

TEST(MessageText, AskNowLeadsAndLinesJoinWithLineFeeds) {
  std::vector<TranscriptLine> lines = {"Ana: a", "Me: b"};
  EXPECT_EQ(message_text(MessageKind::Auto, lines), "Ana: a\nMe: b");
  EXPECT_EQ(message_text(MessageKind::Ask, lines), "ASK NOW\nAna: a\nMe: b");
  EXPECT_EQ(message_text(MessageKind::Ask, {}), "ASK NOW");
}

namespace {

// A session whose socket accepts nothing until the test says so.
struct SlowClaude : ::testing::Test {
  TempFolder folder{"zelvo-send-"};  // first, so it is removed after the assistant has stopped
  fs::path dir = folder.path;
  AssistantFixture fx;
  fs::path path = dir / "claude.sock";
  int listener = -1;
  Broadcast<EventText>::Receiver events = fx.state->hub.subscribe(fx.runtime.executor()).receiver;

  SlowClaude() {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    fx.assistant->state.with([&](AssistantState& s) {
      s.session = SessionInfo{static_cast<std::uint32_t>(::getpid()), path.string(), "idle", std::nullopt};
      s.status = std::string(STATUS_READY);
    });
  }
  ~SlowClaude() override {
    ::close(listener);
  }
  std::future<void> send() {
    return boost::asio::co_spawn(fx.runtime.executor(), send_transcript(fx.state), boost::asio::use_future);
  }
  std::optional<json> event() {
    auto item = events.try_recv();
    if (!item) return std::nullopt;
    return json::parse(*item->value);
  }
};

}  // namespace

TEST_F(SlowClaude, SentReachesPagesBeforeClaudeCanAnswer) {
  // More than the socket's buffers hold: the delivery waits until Claude reads.
  fx.state->transcript.with([](Transcript& t) {
    for (int i = 0; i < 64; ++i) t.lines.push_back("Ana: " + std::string(128 * 1024, 'x') + "?");
  });
  auto done = send();
  pollfd connecting{.fd = listener, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&connecting, 1, 60000), 1) << "no connection";
  auto sent = event();
  ASSERT_TRUE(sent) << "nothing published before Claude read the message";
  EXPECT_EQ((*sent)["type"], "sent");
  EXPECT_EQ((*sent)["id"], 1);
  EXPECT_EQ((*sent)["lines"].size(), 64u);

  int c = ::accept(listener, nullptr, nullptr);
  char buf[65536];
  while (::read(c, buf, sizeof buf) > 0) {
  }
  ::close(c);
  done.get();
  EXPECT_FALSE(event()) << "a delivered message gets no error";
}

TEST_F(SlowClaude, ADeliveryThatFailsAfterSentIsAnError) {
  ::close(std::exchange(listener, -1));
  fs::remove(path);
  fx.state->transcript.with([](Transcript& t) { t.lines.push_back("Ana: can it export to CSV?"); });
  send().get();
  auto sent = event();
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["type"], "sent");
  auto error = event();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (json{{"type", "error"}, {"message", "could not reach Claude: No such file or directory"}}));
  EXPECT_EQ(fx.state->transcript.with([](Transcript& t) { return t.lines; }),
            std::vector<TranscriptLine>{"Ana: can it export to CSV?"});
  EXPECT_EQ(fx.pending_count(), 0u);
}

TEST(PendingTranscript, KeepsTheNewestLinesAndSaysSoOnce) {
  Transcript t;
  int said = 0;
  for (std::size_t i = 0; i < kPendingLinesLimit + 100; ++i) said += append_line(t, "Ana: line " + std::to_string(i), i + 1);
  EXPECT_EQ(said, 1);
  ASSERT_EQ(t.lines.size(), kPendingLinesLimit);
  EXPECT_EQ(t.lines.front(), "Ana: line 100");
  EXPECT_EQ(t.last_speech, kPendingLinesLimit + 100);

  // By bytes: long lines leave fewer of them, never more than the bound.
  Transcript big;
  const std::string long_line(10'000, 'x');
  for (int i = 0; i < 100; ++i) append_line(big, long_line, 1);
  EXPECT_EQ(big.lines.size(), kPendingBytesLimit / long_line.size());

  // Once the lines were taken, the next drop is said again.
  t.lines.clear();
  t.dropping = false;
  for (std::size_t i = 0; i <= kPendingLinesLimit; ++i) said += append_line(t, "Ana: again", 1);
  EXPECT_EQ(said, 2);
}
