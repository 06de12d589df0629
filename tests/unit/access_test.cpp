// The port, the token and the access checks of the local server.
#include <gtest/gtest.h>

#include "server/access.hpp"

using namespace zelvo;

// A leading plus and leading zeros are accepted; what is not a plain number in range falls back to
// 7777 instead of failing. 65535 and 65536 are the two sides of the limit, and 0 is a legal result
// of its own.
TEST(Port, ParsesOnlyAPlainUnsigned16BitNumber) {
  struct Case {
    std::optional<std::string_view> env;
    std::uint16_t port;
  };
  const Case cases[] = {
      {std::nullopt, 7777}, {"", 7777},       {"-1", 7777},      {"65536", 7777},  {"80a", 7777},
      {" 8080", 7777},      {"8080 ", 7777},  {"+", 7777},       {"-", 7777},      {"++8080", 7777},
      {"8080", 8080},       {"+8080", 8080},  {"0008080", 8080}, {"65535", 65535}, {"0", 0},
      {"99999999999999999999", 7777},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.env), c.port) << (c.env ? *c.env : "<unset>");
}

TEST(Token, IsAVersion4UuidInLowercaseHex) {
  unsigned char bytes[16];
  // With all bits set, the result shows which ones are overwritten: the digit at index 12 becomes
  // 4, and the top two bits of the digit at index 16 become 10, which turns f into b.
  for (int i = 0; i < 16; ++i) bytes[i] = 0xFF;
  EXPECT_EQ(token_from_bytes(bytes), "ffffffffffff4fffbfffffffffffffff");
  ASSERT_TRUE(init_token());
  const auto& t = TOKEN();
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(t[12], '4');
  EXPECT_EQ(&TOKEN(), &t);  // drawn once
}

// The value comes back undecoded, the name must be exactly t, and nothing from # on is searched.
// "t=" gives an empty token, while "t" without the equals sign gives none.
TEST(QueryToken, TakesTheFirstRawTPair) {
  struct Case {
    std::string_view target;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"/ui", std::nullopt},
      {"/ui?", std::nullopt},
      {"/ui?t", std::nullopt},
      {"/ui?t=", ""},
      {"/ui?app=1&t=abc&t=def", "abc"},
      {"/pty?x=1&t=tok&t=other", "tok"},
      {"/pty?t=other&t=tok", "other"},
      {"/ui?tt=1&t=a%20b+c", "a%20b+c"},
      {"/ui?a=1?t=x", std::nullopt},
      {"/ui?a&&t=x", "x"},
      {"/ui#?t=x", std::nullopt},
      {"/ui?a=1#&t=x", std::nullopt},
      {"/ui?t=x#y", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_token(c.target), c.token) << c.target;
}

// A missing token matches nothing, but a present empty one equals an empty text. Both a shorter
// and a longer token are tried, so comparing only the common length would fail here.
TEST(TokenEq, ComparesWholeTexts) {
  EXPECT_TRUE(token_eq(std::string("abc"), "abc"));
  EXPECT_TRUE(token_eq(std::string(""), ""));
  EXPECT_FALSE(token_eq(std::nullopt, "abc"));
  EXPECT_FALSE(token_eq(std::string("ABC"), "abc"));
  EXPECT_FALSE(token_eq(std::string("ab"), "abc"));
  EXPECT_FALSE(token_eq(std::string("abcd"), "abc"));
  EXPECT_FALSE(token_eq(std::string("abd"), "abc"));
}

TEST(HeaderText, AcceptsOnlyVisibleAsciiAndTabs) {
  EXPECT_EQ(header_text(std::nullopt), std::nullopt);
  EXPECT_EQ(header_text("a\tb ~"), "a\tb ~");
  // The é is two bytes above the ASCII range; they make the whole value count as absent instead of
  // being left out of it.
  EXPECT_EQ(header_text("caf\xC3\xA9"), std::nullopt);
  // The explicit length keeps the nul inside the view; without it the view would end after "a".
  EXPECT_EQ(header_text(std::string_view("a\0b", 3)), std::nullopt);
  EXPECT_EQ(header_text("a\x7f"), std::nullopt);
}

TEST(AccessChecks, HostAndOriginMatrix) {
  struct Case {
    std::optional<std::string> value;
    bool host_ok;
    bool origin_ok;
  };
  const Case cases[] = {
      {"127.0.0.1:7777", true, false},
      {"localhost:7777", true, false},
      {"http://127.0.0.1:7777", false, true},
      {"http://localhost:7777", false, true},
      {"127.0.0.1:07777", false, false},
      {"localhost", false, false},
      {"LocalHost:7777", false, false},
      {"[::1]:7777", false, false},
      {"127.0.0.1:7777.evil.com", false, false},
      {"127.0.0.1:8080", false, false},
      {"http://127.0.0.1:7777/", false, false},
      {"http://127.0.0.1:8080", false, false},
      {"https://127.0.0.1:7777", false, false},
      {"http://localhost:7777.evil", false, false},
      {"null", false, false},
      {"", false, false},
      {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_allowed(c.value, 7777), c.host_ok) << c.value.value_or("<absent>");
    EXPECT_EQ(origin_allowed(c.value, 7777), c.origin_ok) << c.value.value_or("<absent>");
  }
}

TEST(AccessChecks, ExtensionOriginIsOurExtensionOnly) {
  EXPECT_TRUE(extension_origin_allowed("chrome-extension://" + std::string(EXTENSION_ID)));
  EXPECT_FALSE(extension_origin_allowed("chrome-extension://" + std::string(EXTENSION_ID) + "/"));
  // An identifier of the usual form, 32 letters from a to p, is still refused when it is not
  // EXTENSION_ID.
  EXPECT_FALSE(extension_origin_allowed(std::string("chrome-extension://") + std::string(32, 'b')));
  EXPECT_FALSE(extension_origin_allowed("http://127.0.0.1:7777"));
  EXPECT_FALSE(extension_origin_allowed(std::nullopt));
}
