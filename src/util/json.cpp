// JSON helpers.
#include "util/json.hpp"

#include <fmt/format.h>
#include <optional>
#include <set>
#include <vector>

#include "util/text.hpp"

namespace zelvo {

namespace {

// A parser's description can quote a whole 100,000-digit number; this much is plenty.
constexpr std::size_t kParseErrorChars = 200;

// Whether arrays and objects nest deeper than `limit`, brackets in strings not counted.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  // Brackets are counted, not matched: with a limit of 2, "[[[" returns true at the third one,
  // while "[}" passes here and is left for the parser to refuse.
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is passed over whatever it is, so an escaped quote doesn't
      // end the string and brackets after it stay uncounted.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer at depth 0 is skipped above, since the unsigned depth would wrap and spoil
      // the count.
      --depth;
    }
  }
  return false;
}

// The library's message without its bracketed prefix.
std::string parse_error_text(std::string_view what) {
  // "[json.exception.parse_error.101] parse error" becomes "parse error": end is at the bracket,
  // and 2 more skips it and the space. Text without the prefix is kept whole.
  if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string_view::npos)
    what.remove_prefix(end + 2);
  return take_chars(what, kParseErrorChars);
}

// No JSON text holds a raw NUL byte, and the library takes one as the end of the input, so
// whatever follows it would be ignored.
std::optional<std::string> nul_byte_problem(std::string_view text) {
  auto at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return fmt::format("a NUL byte at offset {}", at);
}

template <class J>
Result<J> parse_strict(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return failure("unexpected byte-order mark at line 1, column 1");
  if (!is_valid_utf8(text)) return failure("not valid UTF-8");
  if (auto nul = nul_byte_problem(text)) return failure(std::move(*nul));
  // Must come before the parse: 65 opening brackets in a row are refused here with no value built.
  if (nests_deeper_than(text, kJsonDepthLimit))
    return failure(fmt::format("nesting deeper than {} levels", kJsonDepthLimit));
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Syntax errors, and numbers too large for a double ("1e999").
    return failure(parse_error_text(e.what()));
  }
}

}  // namespace

Result<json> parse_json_unique_keys(std::string_view text) {
  if (!is_valid_utf8(text)) return failure("not valid UTF-8");
  if (text.starts_with("\xEF\xBB\xBF")) return failure("unexpected byte-order mark");
  if (auto nul = nul_byte_problem(text)) return failure(std::move(*nul));
  if (nests_deeper_than(text, kJsonDepthLimit))
    return failure(fmt::format("nesting deeper than {} levels", kJsonDepthLimit));
  // A stack with one set per open object, so equal keys clash only within the same object:
  // {"a":{"a":1}} passes, {"a":1,"a":2} doesn't.
  std::vector<std::set<std::string>> open;  // the keys seen in each enclosing object
  bool duplicate = false;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.emplace_back(); break;
      case json::parse_event_t::object_end: if (!open.empty()) open.pop_back(); break;
      case json::parse_event_t::key:
        // insert reports false in second when the key is already in the innermost object's set.
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    // True keeps the parsed value; a duplicate is only noted here and refused after the parse.
    return true;
  };
  // Without exceptions a failed parse gives a discarded value, so the error is one fixed text,
  // unlike parse_strict's. It is tested before duplicate, so broken text with a repeated key is
  // reported as not valid JSON.
  json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded()) return failure("not valid JSON");
  if (duplicate) return failure("a key occurs twice");
  return value;
}

Result<json> parse_json(std::string_view text) { return parse_strict<json>(text); }
Result<ordered_json> parse_ordered_json(std::string_view text) {
  return parse_strict<ordered_json>(text);
}

std::string dump_compact(const json& value) {
  // Indent -1 puts everything on one line; the library's default error handler would throw on
  // invalid UTF-8.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string dump_compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}
std::string dump_pretty(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string string_field(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  // A number at the key gives the same "" as a missing key, so callers can't tell them apart.
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool true_field(const json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  // The order matters: get<bool> throws on a value of another type, such as 1 or "true".
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

json value_field(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // Returns a copy, and a stored null looks the same as a missing key.
  return it == object.end() ? json(nullptr) : *it;
}

}  // namespace zelvo
