// Settings normalisation and the bytes of config.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config.hpp"
#include "util/files.hpp"
#include "temp_folder.hpp"

using namespace zelvo;

namespace {

// Feeds JSON text through config_from_value and compares the resulting settings with the expected
// ones, field by field or as a whole. The first tests stay in memory and fix how lists, choices
// and texts are normalised. The ConfigFile tests carry the same settings to disk and back, fixing
// the exact bytes written, which contents are refused and what is logged. They share no state:
// those that touch the disk ask for a temporary folder of their own.
AssistantConfig from(std::string_view text) { return config_from_value(json::parse(text)); }

// Counts copies of s, not bytes: a two-byte character repeated 2500 times gives 5000 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(Config, NonObjectsAndEmptyObjectGiveDefaults) {
  const AssistantConfig defaults;
  // A top-level value of the wrong kind is not an error here: it gives the same settings as an
  // empty object.
  for (auto text : {"null", "[1,2]", "{}", "\"x\"", "5"}) EXPECT_EQ(from(text), defaults) << text;
  // Pins the default prompt's length in bytes, so a change to its wording has to change this
  // number too.
  EXPECT_EQ(defaults.afterCallPrompt.size(), 336u);
}

TEST(Config, DocsSitesBecomeHosts) {
  auto c = from(R"({"docsSites": ["https://docs.h.io/x", "http://docs.h.io", "docs.h.io/y",
                                  "  k.dev  ", "", 5, "/path", "HTTPS://H", "h:8443/api",
                                  "https:// spaced.io/a"]})");
  EXPECT_EQ(c.docsSites, (std::vector<std::string>{"docs.h.io", "k.dev", "HTTPS:", "h:8443", "spaced.io"}));
}

TEST(Config, ConnectorsAreTrimmedAndUnique) {
  // Trimming comes before the duplicate check and covers Unicode blanks: the last entry, with a
  // no-break and an ideographic space around it, is a second "b".
  auto c = from(R"({"connectors": [" a ", "a", "b", null, "", "\u00a0b\u3000"]})");
  EXPECT_EQ(c.connectors, (std::vector<std::string>{"a", "b"}));
}

TEST(Config, HugeListsKeepTheirFirstEntriesUpToTheLimit) {
  json value = {{"connectors", json::array()}, {"docsSites", json::array()}};
  for (int i = 0; i < 190'000; ++i) {
    value["connectors"].push_back("c" + std::to_string(i % 150'000));  // repeats after 150,000
    value["docsSites"].push_back("https://d" + std::to_string(i) + ".io/page");
  }
  auto c = config_from_value(value);
  // These two stop the test on a wrong size, because front() and back() below are undefined on an
  // empty vector.
  ASSERT_EQ(c.connectors.size(), kSettingsListLimit);
  ASSERT_EQ(c.docsSites.size(), kSettingsListLimit);
  EXPECT_EQ(c.connectors.front(), "c0");
  EXPECT_EQ(c.connectors.back(), "c" + std::to_string(kSettingsListLimit - 1));
  EXPECT_EQ(c.docsSites.back(), "d" + std::to_string(kSettingsListLimit - 1) + ".io");
  // Repeats do not take places: the limit counts distinct entries.
  json repeats = {{"connectors", json::array()}};
  // Index 0 adds "b", hence "b" before "a" in the expected order of first appearance.
  for (int i = 0; i < 5000; ++i) repeats["connectors"].push_back(i % 2 ? "a" : "b");
  repeats["connectors"].push_back("last");
  EXPECT_EQ(config_from_value(repeats).connectors, (std::vector<std::string>{"b", "a", "last"}));
}

TEST(Config, ModelEffortAndFlagTakeOnlyExactValues) {
  struct Case {
    const char* text;
    const char* model;
    const char* effort;
    bool after;
  };
  // Values are neither trimmed nor case-folded, so " opus" and "Sonnet" both fall back to
  // "sonnet", and the unknown effort "max" to "low". Only a JSON false switches the flag off; the
  // string "false" and the number 0 leave it true.
  const Case cases[] = {
      {R"({"model":"Sonnet","effort":"max"})", "sonnet", "low", true},
      {R"({"model":" opus","effort":"high","afterCallEnabled":false})", "sonnet", "high", false},
      {R"({"model":"opus","effort":"medium","afterCallEnabled":"false"})", "opus", "medium", true},
      {R"({"model":"haiku","afterCallEnabled":0})", "haiku", "low", true},
  };
  for (const auto& c : cases) {
    auto cfg = from(c.text);
    EXPECT_EQ(cfg.model, c.model) << c.text;
    EXPECT_EQ(cfg.effort, c.effort) << c.text;
    EXPECT_EQ(cfg.afterCallEnabled, c.after) << c.text;
  }
}

TEST(Config, TextsAreTrimmedCollapsedAndCut) {
  EXPECT_EQ(from(R"({"afterCallPrompt": "  Draft\n\n an   email\t"})").afterCallPrompt, "Draft an email");
  // A prompt with nothing but blanks counts as absent, just like one that is not a string.
  EXPECT_EQ(from(R"({"afterCallPrompt": "  \n \n"})").afterCallPrompt, DEFAULT_AFTER_CALL_PROMPT);
  EXPECT_EQ(from(R"({"afterCallPrompt": 5})").afterCallPrompt, DEFAULT_AFTER_CALL_PROMPT);
  EXPECT_EQ(from(R"({"context": "\u00a0 Sales \n"})").context, "Sales");

  // The limit counts characters, not bytes: 2500 two-byte characters are cut to 2000, which are
  // 4000 bytes. A limit in bytes would keep only half as many.
  auto long_prompt = config_from_value(json{{"afterCallPrompt", repeat("\u00e9", 2500)}}).afterCallPrompt;
  EXPECT_EQ(long_prompt, repeat("\u00e9", 2000));
  EXPECT_EQ(long_prompt.size(), 4000u);
  // A cut that lands on a blank leaves no blank at the end.
  auto cut = config_from_value(json{{"afterCallPrompt", repeat("a", 1999) + " b"}}).afterCallPrompt;
  // The first 2000 characters are 1999 letters and the blank, so trimming has to follow the cut to
  // arrive at 1999.
  EXPECT_EQ(cut, repeat("a", 1999));
}

TEST(Config, NormalisingTwiceChangesNothing) {
  // The model, effort and flag differ from their defaults, so losing one of them in config_to_json
  // would make the second result differ.
  const char* text = R"({"context":" x ","connectors":[" a","a "],"docsSites":["https://h/x"," k "],
      "model":"opus","effort":"high","afterCallEnabled":false,"afterCallPrompt":"p  q"})";
  auto once = from(text);
  auto twice = config_from_value(json::parse(config_to_json(once).dump()));
  EXPECT_EQ(once, twice);
}

TEST(ConfigFile, ExactLayout) {
  AssistantConfig c;
  // Set directly on the struct, so no normalising removes the control character before the writer
  // sees it. The space after \x01 also ends the hex escape, which would otherwise take in the A.
  c.context = "Sales \"lead\"\tat\x01 Acme \xC3\xA9";
  c.connectors = {"a", "b"};
  c.afterCallPrompt = "Draft";
  // Keys follow a fixed order, not the alphabet, and an empty list stays on one line. Control
  // characters are escaped while the accented letter is written as raw UTF-8.
  EXPECT_EQ(config_file_text(c),
            "{\n"
            "  \"context\": \"Sales \\\"lead\\\"\\tat\\u0001 Acme \xC3\xA9\",\n"
            "  \"connectors\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"docsSites\": [],\n"
            "  \"model\": \"sonnet\",\n"
            "  \"effort\": \"low\",\n"
            "  \"afterCallEnabled\": true,\n"
            "  \"afterCallPrompt\": \"Draft\"\n"
            "}\n");
}

TEST(ConfigFile, ReadingRules) {
  auto dir = zelvo::testing::temp_folder("zelvo-config-");
  // A failed ASSERT in here leaves only the lambda; the test itself carries on.
  auto write = [&](std::string_view bytes) { ASSERT_TRUE(write_file_atomic(dir / "config.json", bytes)); };

  EXPECT_FALSE(read_config_file(dir / "missing"));
  write(R"({"model":"haiku"})");
  auto c = read_config_file(dir);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->model, "haiku");
  EXPECT_EQ(c->effort, "low");
  write("{");
  EXPECT_FALSE(read_config_file(dir));
  // Valid JSON of the wrong kind yields defaults, unlike the broken text above, which yields no
  // value.
  write("null");
  EXPECT_EQ(read_config_file(dir), AssistantConfig{});
  // A byte order mark, or below a byte that is not UTF-8, makes the whole file unreadable instead
  // of being skipped or replaced.
  write("\xEF\xBB\xBF{}");
  EXPECT_FALSE(read_config_file(dir));
  write("{\"context\":\"a\xff\"}");
  EXPECT_FALSE(read_config_file(dir));

  AssistantConfig saved;
  saved.docsSites = {"h"};
  // Neither folder exists yet, so the write has to create both levels.
  ASSERT_TRUE(write_config_file(dir / "new" / "deeper", saved));
  EXPECT_EQ(read_config_file(dir / "new" / "deeper"), saved);
}

// A file saved before the save refused control characters: each text field loses them (ESC,
// NUL, ^C, a C1 CSI), keeps the rest, and the log names each field once.
TEST(ConfigFile, ControlCharactersOfAnOlderFileAreLeftOut) {
  auto dir = zelvo::testing::temp_folder("zelvo-config-");
  ASSERT_TRUE(write_file_atomic(dir / "config.json", R"({
    "context": "Sales\u001b[2J team\u0000\u0003",
    "connectors": ["wi\u0000ki", "wiki", "\u001b\u009b", "docs\u001b[201~"],
    "docsSites": ["https://do\u0000cs.example.com/x", "\u0003"],
    "model": "opus",
    "afterCallPrompt": "wrap up\u001b[201~ now\u0003\r\u009b"
  })"));
  ::testing::internal::CaptureStderr();
  auto c = read_config_file(dir);
  const auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c);
  // Only the control character itself goes; the printable rest of the escape sequence, "[2J",
  // stays as text.
  EXPECT_EQ(c->context, "Sales[2J team");
  EXPECT_EQ(c->connectors, (std::vector<std::string>{"wiki", "docs[201~"}));
  EXPECT_EQ(c->docsSites, (std::vector<std::string>{"docs.example.com"}));
  EXPECT_EQ(c->model, "opus");
  EXPECT_EQ(c->afterCallPrompt, "wrap up[201~ now");
  // What the reader returns must pass the check for refused settings.
  EXPECT_EQ(settings_refusal(*c), std::nullopt);
  EXPECT_EQ(log,
            "[zelvo] config.json: control characters left out of the context\n"
            "[zelvo] config.json: control characters left out of the connector names\n"
            "[zelvo] config.json: control characters left out of the documentation sites\n"
            "[zelvo] config.json: control characters left out of the after-call prompt\n");

  // A prompt of nothing else takes the default; a clean file logs nothing.
  ASSERT_TRUE(write_file_atomic(dir / "config.json", R"({"afterCallPrompt": "\u001b\u0000 \u0003"})"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read_config_file(dir), AssistantConfig{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[zelvo] config.json: control characters left out of the after-call prompt\n");
  // Replaces the file from the previous step, so the silence checked below is that of a file the
  // writer produced.
  ASSERT_TRUE(write_config_file(dir, AssistantConfig{}));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read_config_file(dir), AssistantConfig{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}
