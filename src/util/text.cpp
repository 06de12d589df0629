// Text primitives on UTF-8.
#include "util/text.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace zelvo {

namespace {

// Decodes the character at text[i] (valid or not); returns its length, at least 1.
std::size_t decode(std::string_view text, std::size_t i, char32_t& out) {
  // Unsigned, because a plain char may be signed and the bytes from 0x80 up would then compare as
  // negative.
  auto b = static_cast<unsigned char>(text[i]);
  // The lead byte alone gives the length: 0xC3 shifted right by 5 is 6, so 2 bytes. A continuation
  // byte such as 0xA9 fits no pattern and gives 0.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A stray or cut-off sequence counts as one U+FFFD of length 1, so the callers' loops keep
  // moving and nothing is read past the end.
  if (len == 0 || i + len > text.size()) {
    out = 0xFFFD;
    return 1;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(text[i + k]);
    if ((cont & 0xC0) != 0x80) {
      out = 0xFFFD;
      // Only the lead byte is used up; the byte that broke the sequence is decoded next as a
      // possible start of its own.
      return 1;
    }
    // Each continuation byte adds six bits: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    c = (c << 6) | (cont & 0x3F);
  }
  out = c;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    std::size_t len = decode(text, i, c);
    // Bytes below 0x80 were passed above, so length 1 can only mean that decode gave up. A U+FFFD
    // really written in the text has length 3 and is valid.
    if (len == 1) return false;
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000) ||
        (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  // start is the byte offset of the word being read, or npos between words.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    char32_t c;
    std::size_t len = decode(text, i, c);
    if (is_unicode_space(c)) {
      if (start != std::string_view::npos) {
        words.emplace_back(text.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.emplace_back(text.substr(start));
  return words;
}

namespace {
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // This picks the char overload. The bytes of multi-byte characters are 0x80 or higher, so they
  // stay as they are.
  for (auto& c : out) c = lower_ascii(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string trim_space(std::string_view text) {
  std::size_t first = std::string_view::npos, end = 0, i = 0;
  while (i < text.size()) {
    char32_t c;
    std::size_t len = decode(text, i, c);
    if (!is_unicode_space(c)) {
      if (first == std::string_view::npos) first = i;
      // end follows the last character that is not white space, so white space inside the text is
      // kept.
      end = i + len;
    }
    i += len;
  }
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, end - first));
}

std::string collapse_space(std::string_view text) {
  std::string out;
  for (const auto& w : split_words(text)) {
    // Words are never empty, so out is empty only before the first one.
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string take_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  while (i < text.size() && count > 0) {
    char32_t c;
    i += decode(text, i, c);
    --count;
  }
  return std::string(text.substr(0, i));
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0, i = 0;
  while (i < text.size()) {
    char32_t c;
    i += decode(text, i, c);
    ++n;
  }
  return n;
}

std::string cut_text(std::string_view text, std::size_t count) {
  std::string head = take_chars(text, count);
  // Equal sizes mean that nothing was cut, also when the text has exactly count characters.
  if (head.size() == text.size()) return head;
  // With "abcdef" and 4 this gives "abcd… (2 more characters)".
  return head + "\u2026 (" + std::to_string(char_count(text.substr(head.size()))) + " more characters)";
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    std::size_t len = decode(text, i, c);
    // U+0085 written as C2 85 is escaped, but a lone byte 0x85 decodes to U+FFFD and takes the
    // last branch.
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029)
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    else
      out.append(text.substr(i, len));  // invalid bytes pass as they are
    i += len;
  }
  return out;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    // Inside single quotes sh treats only the quote itself as special, so it is closed, escaped
    // and opened again: it's becomes 'it'\''s'.
    if (ch == '\'')
      out += "'\\''";
    else
      out += ch;
  }
  out += '\'';
  return out;
}

}  // namespace zelvo
