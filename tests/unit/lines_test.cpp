// Lines cut from bytes that arrive in pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/lines.hpp"

using zelvo::LineBuffer;

namespace {

struct Cut {
  std::vector<std::string> lines;
  std::optional<std::string> rest;
  bool overflowed;
};

// Each piece is drained of finished lines before the next is appended, so a line can only come out
// once its line feed has arrived. The unfinished tail and the overflow flag are read once, after
// all the pieces.
Cut cut(std::size_t limit, const std::vector<std::string>& pieces) {
  LineBuffer buffer(limit);
  Cut out;
  for (const auto& piece : pieces) {
    buffer.append(piece);
    while (auto line = buffer.next()) out.lines.push_back(*line);
  }
  out.rest = buffer.rest();
  out.overflowed = buffer.overflowed();
  return out;
}

}  // namespace

TEST(LineBuffer, CutsLinesAcrossPiecesAndStopsAtTheLimit) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* what;
    std::size_t limit;
    std::vector<std::string> pieces;
    Lines lines;
    // Nullopt when the input ends on a line feed, and also after an overflow: "abc" then "de" with
    // limit 4 leaves no rest at all. A trailing carriage return is taken off the rest too, so
    // "c\r" is expected as "c".
    std::optional<std::string> rest;
    // Lines cut before the overflow still come out, later ones do not: "ok" is kept, "abcdef"
    // exceeds 4, and "later" never appears.
    bool overflowed;
  } cases[] = {
      {"lines split across pieces", 100, {"ab", "c\nde", "f\n\ng"}, Lines{"abc", "def", ""}, "g", false},
      {"a carriage return before the line feed goes", 100, {"a\r\nb\r", "\nc\r"}, Lines{"a", "b"}, "c", false},
      {"a lone carriage return stays", 100, {"a\rb\n"}, Lines{"a\rb"}, std::nullopt, false},
      {"many lines in one piece", 100, {"1\n2\n3\n4\n"}, Lines{"1", "2", "3", "4"}, std::nullopt, false},
      {"a line of exactly the limit", 4, {"abcd\nef"}, Lines{"abcd"}, "ef", false},
      {"an unended line past the limit", 4, {"abc", "de"}, Lines{}, std::nullopt, true},
      {"an ended line past the limit", 4, {"ok\nabcdef\nlater\n"}, Lines{"ok"}, std::nullopt, true},
      {"a last line of exactly the limit", 4, {"ok\nabcd"}, Lines{"ok"}, "abcd", false},
  };
  for (const auto& c : cases) {
    auto got = cut(c.limit, c.pieces);
    EXPECT_EQ(got.lines, c.lines) << c.what;
    EXPECT_EQ(got.rest, c.rest) << c.what;
    EXPECT_EQ(got.overflowed, c.overflowed) << c.what;
  }
}
