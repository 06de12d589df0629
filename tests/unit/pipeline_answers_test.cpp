// Replies from the Claude Code session: the object in them, links, and the card events.
#include <gtest/gtest.h>

#include "pipeline/answers.hpp"

using namespace zelvo;

namespace {

const Answer* answer_of(const ReplyOutcome& out) { return std::get_if<Answer>(&out.form); }
bool is_skip(const ReplyOutcome& out) { return std::holds_alternative<ReplyOutcome::Skip>(out.form); }
bool is_unparsed(const ReplyOutcome& out) { return std::holds_alternative<ReplyOutcome::Unparsed>(out.form); }

}  // namespace

// Text or a code fence around the object is tolerated, but two objects in one reply make it
// unparsed; the first is not picked.
TEST(ParseReply, FindsTheObjectOrFallsBack) {
  EXPECT_TRUE(is_skip(parse_reply("Nothing here. {\"skip\": true} Bye")));
  EXPECT_TRUE(is_skip(parse_reply("```json\n{\"skip\":true}\n```")));
  EXPECT_TRUE(is_unparsed(parse_reply("no braces at all")));
  EXPECT_TRUE(is_unparsed(parse_reply("} before {")));
  EXPECT_TRUE(is_unparsed(parse_reply("{\"q\":\"a\"} and {\"q\":\"b\"}")));
  EXPECT_TRUE(is_unparsed(parse_reply("{not json}")));

  // Only the JSON boolean true skips. The string "true" gives an ordinary answer with every field
  // at its default, and false leaves the other fields to be read as usual.
  auto skip_string = parse_reply("{\"skip\":\"true\"}");
  ASSERT_NE(answer_of(skip_string), nullptr);
  EXPECT_EQ(*answer_of(skip_string), Answer{});
  auto skip_false = parse_reply("{\"skip\":false,\"q\":\"Q\"}");
  ASSERT_NE(answer_of(skip_false), nullptr);
  EXPECT_EQ(answer_of(skip_false)->q, "Q");
}

// Elements that are not strings become their JSON text and null becomes an empty string, so four
// elements in give four bullets out. The object prints with "a" before "b" because the JSON
// library keeps keys sorted.
TEST(ParseReply, BulletsKeepEveryElementAsText) {
  auto out = parse_reply(R"({"q": 5, "bullets": [1, null, "two", {"b":1,"a":[true]}], "links": "x"})");
  ASSERT_NE(answer_of(out), nullptr);
  EXPECT_EQ(answer_of(out)->q, "5");
  EXPECT_EQ(answer_of(out)->bullets, (std::vector<std::string>{"1", "", "two", R"({"a":[true],"b":1})"}));
  EXPECT_TRUE(answer_of(out)->links.empty());
  // A null question and bullets that are not an array both leave the defaults; neither makes the
  // reply unparsed.
  auto not_array = parse_reply(R"({"q": null, "bullets": "one"})");
  EXPECT_EQ(*answer_of(not_array), Answer{});
}

// Eight entries go in and five come out. The ftp link, the one with an upper-case HTTPS scheme and
// the bare string, which is not an object, are dropped.
TEST(ParseReply, LinksAreWebOnlyAndInternalOnesLast) {
  auto out = parse_reply(R"({"links": [
      {"title": "Int A", "url": "https://a.internal/x", "internal": true},
      {"title": "FTP", "url": "ftp://files.example/x"},
      {"title": "", "url": "http://plain.example/"},
      {"title": "Caps", "url": "HTTPS://caps.example/"},
      {"url": "https://b.example/", "internal": "yes"},
      "https://not-an-object.example/",
      {"title": "Int B", "url": "https://b.internal/", "internal": true},
      {"title": 3, "url": "https://c.example/", "internal": false}
  ]})");
  ASSERT_NE(answer_of(out), nullptr);
  // An empty, missing or non-string title is replaced by the URL. Only a boolean true marks a link
  // as internal, so "yes" does not. Within the external and internal groups the reply's order is
  // kept: Int A stays ahead of Int B although it came first of all.
  std::vector<AnswerLink> expected = {
      {"http://plain.example/", "http://plain.example/", false},
      {"https://b.example/", "https://b.example/", false},
      {"https://c.example/", "https://c.example/", false},
      {"Int A", "https://a.internal/x", true},
      {"Int B", "https://b.internal/", true},
  };
  EXPECT_EQ(answer_of(out)->links, expected);
}

// The wait is sent_ms less spoken_ms, 10000 - 7550 = 2450. The answer time runs from sent_at to
// the given moment and drops the fraction: 3249.9 ms becomes 3249. The log shows the same two
// times in seconds with one decimal.
TEST(ReplyEvent, TimingsIdsAndTheLogLine) {
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  SentMessage sent;
  sent.id = 7;
  sent.sent_at = t0;
  sent.sent_ms = 10'000;
  sent.spoken_ms = 7'550;
  auto answered = reply_event(R"({"q":"Q","bullets":["b"],"links":[]})", sent.copy(), t0 + std::chrono::microseconds(3'249'900));
  EXPECT_EQ(answered.event, (json{{"type", "answer"}, {"id", 7}, {"ms", 3249}, {"waitMs", 2450},
                                  {"q", "Q"}, {"bullets", {"b"}}, {"links", json::array()}}));
  EXPECT_EQ(answered.log, "reply #7: answer \xC2\xB7 2.5s before Claude + 3.2s Claude");

  // Without a matching sent message the event carries a null id while the log prints #0, and both
  // times are zero.
  auto skipped = reply_event("{\"skip\":true}", std::nullopt, t0);
  EXPECT_EQ(skipped.event, (json{{"type", "skip"}, {"id", nullptr}, {"ms", 0}, {"waitMs", 0}}));
  EXPECT_EQ(skipped.log, "reply #0: skip \xC2\xB7 0.0s before Claude + 0.0s Claude");
}

TEST(ReplyEvent, UnparsedReplyShowsItsFirst500Characters) {
  std::string text = "  ";
  for (int i = 0; i < 400; ++i) text += "\xC3\xA9";  // two bytes each: a cut must not split one
  text += std::string(400, 'x');
  auto out = reply_event(text, std::nullopt, {});
  ASSERT_EQ(out.event["bullets"].size(), 1u);
  std::string shown = out.event["bullets"][0];
  // The leading blanks are kept and count towards the limit: 2 blanks, 400 two-byte characters and
  // 98 of the x's make 500 characters in 900 bytes.
  EXPECT_EQ(shown, text.substr(0, 2 + 400 * 2 + 98));
  EXPECT_EQ(out.event["q"], "");
  EXPECT_EQ(out.event["links"], json::array());
  EXPECT_EQ(reply_event("short", std::nullopt, {}).event["bullets"], json::array({"short"}));
}
