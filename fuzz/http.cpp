// The server's header rules on any value: usable header text, the Connection and Upgrade
// token lists, the JSON Content-Type and the body refusals in their order.
#include <string>
#include <variant>

#include "fuzz.hpp"
#include "server/access.hpp"
#include "server/api.hpp"
#include "util/json.hpp"

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto value = fuzz_text(data, size);

  auto text = zelvo::header_text(value);
  bool visible = true;
  for (unsigned char c : value) visible = visible && ((c >= 32 && c <= 126) || c == '\t');
  FUZZ_CHECK(text.has_value() == visible);
  if (text) FUZZ_CHECK(*text == value);
  FUZZ_CHECK(!zelvo::header_text(std::nullopt));

  // A token list is the union of its parts, whatever the letter case and the blanks.
  auto half = value.substr(0, size / 2), rest = value.substr(size / 2);
  for (std::string_view token : {"upgrade", "websocket"}) {
    bool has = zelvo::token_list_has(value, token);
    FUZZ_CHECK(zelvo::token_list_has(upper(value), token) == has);
    FUZZ_CHECK(zelvo::token_list_has(std::string(half) + "," + std::string(rest), token) ==
               (zelvo::token_list_has(half, token) || zelvo::token_list_has(rest, token)));
    FUZZ_CHECK(zelvo::token_list_has(" \t" + std::string(value) + "\t ,x", token) == has);
    FUZZ_CHECK(zelvo::token_list_has(std::string(value) + ", " + upper(token), token));
  }

  // Only the type before the first ";" counts, in any letter case, blanks around it aside.
  bool json_type = zelvo::is_json_content_type(value);
  FUZZ_CHECK(zelvo::is_json_content_type(upper(value)) == json_type);
  FUZZ_CHECK(zelvo::is_json_content_type(std::string(value) + ";charset=utf-8") == json_type);
  FUZZ_CHECK(zelvo::is_json_content_type(" " + std::string(value)) == json_type);
  if (json_type) {
    auto mime = upper(value.substr(0, value.find(';')));
    FUZZ_CHECK(mime.find("APPLICATION/") != std::string::npos && mime.find("JSON") != std::string::npos);
  }

  // 415 before 413, and a body that passes both is parsed as the parser reads it.
  for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{zelvo::kConfigBodyLimit + 1}}) {
    auto refusal = zelvo::body_refusal(value, length);
    int status = refusal ? refusal->status : 0;
    FUZZ_CHECK(status == (!json_type ? 415 : length > zelvo::kConfigBodyLimit ? 413 : 0));
  }
  zelvo::ApiRequest request{.target = "/api/config", .content_type = "application/json", .body = std::string(value)};
  auto taken = zelvo::take_json_body(request);
  auto parsed = zelvo::parse_json(value);
  if (parsed) {
    FUZZ_CHECK(std::holds_alternative<zelvo::json>(taken) && std::get<zelvo::json>(taken) == *parsed);
  } else {
    FUZZ_CHECK(std::holds_alternative<zelvo::ApiResponse>(taken) && std::get<zelvo::ApiResponse>(taken).status == 400);
  }
  request.content_type = std::string(value);
  if (!json_type) FUZZ_CHECK(std::get<zelvo::ApiResponse>(zelvo::take_json_body(request)).status == 415);
  return 0;
}
