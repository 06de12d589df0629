// The messaging wire formats: envelope, escaping, unwrapping and the delivery lines.
#include <gtest/gtest.h>

#include "claude/socket.hpp"
#include "util/json.hpp"

using namespace zelvo;

TEST(ClaudeEnvelope, EscapingOfTheClosingTag) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"  spaced \n", "  spaced \n"},
      {"a</cross-session-message>b", "a<\\/cross-session-message>b"},
      {"</CROSS-Session-MESSAGE", "<\\/CROSS-Session-MESSAGE"},
      {"</cross-session-message</cross-session-message", "<\\/cross-session-message<\\/cross-session-message"},
      {"<</cross-session-messag", "<</cross-session-messag"},
      {"<cross-session-message", "<cross-session-message"},
      {"</cross-s\xC3\xA9ssion-message", "</cross-s\xC3\xA9ssion-message"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_envelope_text(in), out) << in;
}

TEST(ClaudeEnvelope, WrapAndUnwrap) {
  EXPECT_EQ(wrap_envelope("uds:/tmp/cc-socks/1.sock", "hi"),
            "<cross-session-message from=\"uds:/tmp/cc-socks/1.sock\" from-name=\"zelvo\" from-mode=\"prompting\">\nhi\n"
            "</cross-session-message>");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no envelope", "no envelope"},
      {"<cross-session-message from=\"x\">\ntext\n</cross-session-message>\n\n", "text"},
      {"<cross-session-message>\n\ntwo\n\n</cross-session-message>", "\ntwo\n"},
      {"<cross-session-message from=\"x\">text</cross-session-message>\u2003", "text"},
      {"<cross-session-message from=\"x\">\ntext", "<cross-session-message from=\"x\">\ntext"},
      {"<cross-session-message from=\"x\"", "<cross-session-message from=\"x\""},
      {"<Cross-session-message>\nx\n</cross-session-message>", "<Cross-session-message>\nx\n</cross-session-message>"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unwrap_envelope(in), out) << in;
  auto text = "{\"skip\":true}";
  EXPECT_EQ(unwrap_envelope(wrap_envelope("uds:/a", text)), text);
}

TEST(ClaudeEnvelope, DeliveryLines) {
  EXPECT_EQ(auth_line("abc\"d"), "{\"token\":\"abc\\\"d\",\"type\":\"auth\"}\n");
  auto line = message_line("uds:/tmp/cc-socks/9.sock", "Me: caf\xC3\xA9?\n\"q\"\x01", "1f0e");
  EXPECT_EQ(line,
            "{\"from\":\"uds:/tmp/cc-socks/9.sock\",\"message\":{\"content\":\"<cross-session-message "
            "from=\\\"uds:/tmp/cc-socks/9.sock\\\" from-name=\\\"zelvo\\\" from-mode=\\\"prompting\\\">\\nMe: "
            "caf\xC3\xA9?\\n\\\"q\\\"\\u0001\\n</cross-session-message>\",\"role\":\"user\"},\"msgV\":1,\"msg_id\":\"1f0e\","
            "\"priority\":\"next\",\"type\":\"user\"}\n");
}
