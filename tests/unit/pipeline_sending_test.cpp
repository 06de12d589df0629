// Which pending lines are worth sending, and the text they go out as.
#include <gtest/gtest.h>

#include "pipeline/sender.hpp"
#include "pipeline/transcript.hpp"

using namespace zelvo;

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
