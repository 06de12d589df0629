// What caption messages mean: normalisation, the final-caption filter and spoken times.
#include <gtest/gtest.h>

#include "pipeline/captions.hpp"

using namespace zelvo;

namespace {

// Passed in as the current time, so results that depend on it can be compared exactly.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// The given fields are laid over a valid final caption, so each case names only what differs. A
// null replaces the default value; it does not remove the key.
json final_msg(json fields) {
  json m = {{"type", "final"}, {"speaker", "Ana"}, {"text", "hello there"}};
  for (auto& [k, v] : fields.items()) m[k] = v;
  return m;
}

}  // namespace

TEST(CaptionFilter, DropsMarkersAndKeepsSpeech) {
  struct Case {
    std::string text;
    bool passes;
  };
  // "foreign" is dropped in any case and with at most one full stop after it. Square brackets must
  // form a single pair around the whole text, so "[laughs] and [music]" passes, whereas for round
  // ones the first and last characters decide and "(a) and (b)" is dropped. A lone opening bracket
  // passes, since both ends are needed.
  const std::vector<Case> cases = {
      {"", false},
      {".", true},
      {"foreign", false},
      {"FOREIGN.", false},
      {"Foreign", false},
      {"foreign..", true},
      {"foreign words", true},
      {"[music]", false},
      {"[music].", false},
      {"[]", false},
      {"[laughs] and [music]", true},
      {"[a]b]", true},
      {"(laughs)", false},
      {"(a) and (b)", false},
      {"()", false},
      {"(", true},
      {"[", true},
      {"\xEF\xBC\xBB" "music" "\xEF\xBC\xBD", true},  // full-width brackets are not markers
      {"hello.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(final_caption_passes(c.text), c.passes) << "text: " << c.text;
}

// Only the exact name "You" becomes "Me"; names are not trimmed or case-folded first, so " You"
// stays as it is. An empty name or one that is not a string becomes "Unknown".
TEST(CaptionClassify, NormalisesSpeakerAndText) {
  struct Case {
    json speaker;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"You", "Me"}, {"you", "you"}, {" You", " You"}, {"Ana", "Ana"}, {"", "Unknown"}, {7, "Unknown"}, {nullptr, "Unknown"},
  };
  for (const auto& c : cases) {
    json m = {{"type", "partial"}, {"speaker", c.speaker}, {"text", "\xC2\xA0 hi \xE3\x80\x80"}};
    auto out = classify_caption(m, kNow);
    auto* partial = std::get_if<CaptionOutcome::Partial>(&out.form);
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->event["speaker"], c.expected) << c.speaker.dump();
    EXPECT_EQ(partial->event["text"], "hi");  // trimmed of no-break and ideographic spaces
  }
  // A partial caption without text still gives an event, unlike a final one, which is ignored when
  // its text is blank.
  auto missing = classify_caption({{"type", "partial"}}, kNow);
  EXPECT_EQ(std::get<CaptionOutcome::Partial>(missing.form).event,
            (json{{"type", "caption"}, {"speaker", "Unknown"}, {"text", ""}, {"partial", true}}));
}

TEST(CaptionClassify, OverLongTextsAndNamesAreCutAtACharacter) {
  std::string huge;
  for (int i = 0; i < 600'000; ++i) huge += "\xC3\xA9";  // 1.2 MB of é
  auto out = classify_caption(final_msg({{"speaker", huge}, {"text", "  " + huge}}), kNow);
  auto& f = std::get<CaptionOutcome::Final>(out.form);
  const std::string text = f.event["text"];
  const std::string speaker = f.event["speaker"];
  // The limits count characters, and each é takes two bytes, hence the factor of 2. The two
  // leading blanks are trimmed before the cut; cutting first would leave the text two characters
  // short of the limit.
  EXPECT_EQ(text.size(), 2 * kCaptionTextChars);
  EXPECT_EQ(speaker.size(), 2 * kSpeakerNameChars);
  // The line is built from the shortened name and text, so it is bounded as well.
  EXPECT_EQ(f.line, speaker + ": " + text);
  // A cut that ends on a blank leaves no blank at the end.
  auto spaced = classify_caption(final_msg({{"text", std::string(kCaptionTextChars - 1, 'a') + " bcd"}}), kNow);
  EXPECT_EQ(std::get<CaptionOutcome::Final>(spaced.form).event["text"], std::string(kCaptionTextChars - 1, 'a'));
}

// The event's "at" is the time passed in as now, while the spoken time is returned beside the
// event and does not appear in it.
TEST(CaptionClassify, FinalBecomesEventAndLine) {
  auto out = classify_caption(final_msg({{"speaker", "You"}, {"text", "  Is it up? "}, {"spokenAt", kNow - 5}}), kNow);
  auto& f = std::get<CaptionOutcome::Final>(out.form);
  EXPECT_EQ(f.line, "Me: Is it up?");
  EXPECT_EQ(f.spoken, kNow - 5);
  EXPECT_EQ(f.event, (json{{"type", "caption"}, {"speaker", "Me"}, {"text", "Is it up?"}, {"partial", false},
                           {"revised", false}, {"at", kNow}}));

  // A correction is marked in the line after the speaker's name, and only when "revised" is a
  // boolean true; the string "true" leaves the line unmarked.
  auto revised = classify_caption(final_msg({{"speaker", ""}, {"revised", true}, {"text", "."}}), kNow);
  EXPECT_EQ(std::get<CaptionOutcome::Final>(revised.form).line, "Unknown (corrected): .");
  auto not_bool = classify_caption(final_msg({{"revised", "true"}}), kNow);
  EXPECT_EQ(std::get<CaptionOutcome::Final>(not_bool.form).line, "Ana: hello there");
}

// A usable time is a positive integer no later than now. A floating-point number is refused even
// when its value is whole and in the past, and one millisecond ahead is already too late.
TEST(CaptionClassify, UnusableSpokenTimesBecomeNow) {
  const std::vector<json> unusable = {nullptr, 0, -5, 12.5, json(static_cast<double>(kNow - 10)), kNow + 1, "123"};
  for (const auto& v : unusable) {
    auto out = classify_caption(final_msg({{"spokenAt", v}}), kNow);
    EXPECT_EQ(std::get<CaptionOutcome::Final>(out.form).spoken, kNow) << v.dump();
  }
  auto none = classify_caption(final_msg({}), kNow);
  EXPECT_EQ(std::get<CaptionOutcome::Final>(none.form).spoken, kNow);
  // The smallest accepted value: a spoken time is not refused for being old.
  auto one = classify_caption(final_msg({{"spokenAt", 1}}), kNow);
  EXPECT_EQ(std::get<CaptionOutcome::Final>(one.form).spoken, 1u);
}

// Status flags must be real booleans, so the string "true" for captions reads as false.
TEST(CaptionClassify, StatusAndWhatIsIgnored) {
  auto status = classify_caption({{"type", "status"}, {"inCall", true}, {"captions", "true"}}, kNow);
  auto& meet = std::get<CaptionOutcome::Meet>(status.form);
  EXPECT_TRUE(meet.in_call);
  EXPECT_FALSE(meet.captions);

  // Messages that are not objects, types that are missing, unknown or not strings, and finals with
  // nothing worth keeping all end as Ignore instead of throwing. The type is case-sensitive:
  // "Final" is not "final".
  const std::vector<json> ignored = {
      json::array({1, 2}), "final", 5, nullptr, {{"type", "debug"}, {"html", "<div>"}}, {{"type", 1}},
      {{"text", "no type"}}, {{"type", "Final"}, {"text", "hello"}}, final_msg({{"text", "   "}}),
      final_msg({{"text", "[music]"}}), final_msg({{"text", 42}}),
  };
  for (const auto& m : ignored)
    EXPECT_TRUE(std::holds_alternative<CaptionOutcome::Ignore>(classify_caption(m, kNow).form)) << m.dump();
}
