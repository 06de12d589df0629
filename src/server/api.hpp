// The settings and connectors API: GET and POST /api/config, GET /api/connectors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "util/json.hpp"

namespace zelvo {

struct AppState;

// A request as the handlers see it; the server fills it from the HTTP request.
struct ApiRequest {
  std::string target;                       // path and query as sent
  std::optional<std::string> content_type;  // raw header value, when present
  std::optional<std::string> token;         // "x-zelvo" when it is a usable header text
  std::string body;
};

struct ApiResponse {
  int status = 200;
  std::string content_type;  // empty: no body
  std::string body;
};

// The largest request body the server reads, for every route; checked from the headers
// before the body is read, and while a chunked body arrives.
inline constexpr std::size_t kConfigBodyLimit = 2 * 1024 * 1024;
inline constexpr std::string_view kInCallRefusal =
    "you're in a call, and this change restarts Claude. Save it after the call.";

// application/json, or application/<anything>+json; parameters allowed.
bool is_json_content_type(std::optional<std::string_view> value);
// The refusals that the headers alone decide, in their order: 415 for the type, then 413
// for a length over kConfigBodyLimit. The server asks this before it reads the body.
std::optional<ApiResponse> body_refusal(std::optional<std::string_view> content_type,
                                        std::optional<std::uint64_t> length);
// The 413 refusal, also for a chunked body that grows past the limit.
ApiResponse body_too_large();
// The body as one JSON document, or the plain-text refusal, tested before the token.
std::variant<json, ApiResponse> take_json_body(const ApiRequest& request);
// Whether a change from `old` to `next` needs a new Claude Code session.
bool needs_restart(const std::optional<AssistantConfig>& old, const AssistantConfig& next);

boost::asio::awaitable<ApiResponse> get_config(std::shared_ptr<AppState> state, ApiRequest request);
boost::asio::awaitable<ApiResponse> save_config(std::shared_ptr<AppState> state, ApiRequest request);
boost::asio::awaitable<ApiResponse> get_connectors(std::shared_ptr<AppState> state, ApiRequest request);

}  // namespace zelvo
