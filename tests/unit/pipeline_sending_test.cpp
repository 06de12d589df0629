// Which pending lines are worth sending, and the text they go out as.
#include <gtest/gtest.h>

#include "pipeline/sender.hpp"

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
