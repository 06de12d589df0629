// JSON helpers: strict parsing, compact rendering that never throws, field rules.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zelvo {

using json = nlohmann::json;                 // keys sorted: events and replies
using ordered_json = nlohmann::ordered_json;  // keys in insertion order: state files

// The deepest nesting of arrays and objects accepted from outside; deeper text is refused
// before anything is built, so no recursion ever runs on what others send.
inline constexpr std::size_t kJsonDepthLimit = 64;

// One JSON document, white space around it allowed; a byte-order mark or invalid UTF-8 is
// refused (the library would skip the first and reject the second only inside strings), and
// so is nesting deeper than kJsonDepthLimit and a number too large for a double. The error
// is the parser's own description.
Result<json> parse_json(std::string_view text);
Result<ordered_json> parse_ordered_json(std::string_view text);
// The same, and an object holding one key twice, at any depth, is refused too (the library
// would keep the last of them); the same nesting limit holds.
Result<json> parse_json_unique_keys(std::string_view text);

// Compact text; invalid UTF-8 inside strings is replaced rather than thrown on.
std::string dump_compact(const json& value);
std::string dump_compact(const ordered_json& value);
// Two-space indented text without a final line feed.
std::string dump_pretty(const ordered_json& value);

// Field rules shared by every reader of outside JSON.
// The string at key, or "" when the value is not an object, the key is missing or not a string.
std::string string_field(const json& object, std::string_view key);
// True only when the value at key is exactly the JSON value true.
bool true_field(const json& object, std::string_view key);
// The value at key, or null.
json value_field(const json& object, std::string_view key);

}  // namespace zelvo
