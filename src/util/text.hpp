// Text primitives on UTF-8: validation, Unicode white space, cutting by characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

bool is_valid_utf8(std::string_view text);

// The characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes Unicode white space at both ends.
std::string trim_space(std::string_view text);
// Splits at runs of Unicode white space; white space at the ends yields nothing.
std::vector<std::string> split_words(std::string_view text);
// The words joined by single blanks.
std::string collapse_space(std::string_view text);
// The first `count` characters (code points); never splits a character.
std::string take_chars(std::string_view text, std::size_t count);
// Number of characters (code points).
std::size_t char_count(std::string_view text);
// The first `count` characters, followed by "… (N more characters)" when that cut something.
std::string cut_text(std::string_view text, std::size_t count);
// Control characters (C0, DEL, C1) and the Unicode line and paragraph separators written
// as \n, \r, \t or \uXXXX, so a value can never start a line of its own.
std::string escape_controls(std::string_view text);

// ASCII letters in lower case; every other byte as it is (header values, media types).
std::string lower_ascii(std::string_view text);
// Equal once ASCII letters are in lower case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
// Without the blanks and tabs at both ends, as HTTP trims a header value or list item.
std::string_view trim_blanks(std::string_view text);

// POSIX single quoting: the text as one word for sh, whatever it holds.
std::string shell_quote(std::string_view text);

}  // namespace zelvo
