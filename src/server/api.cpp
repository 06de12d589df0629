// The settings and connectors API.
#include "server/api.hpp"

#include "app.hpp"
#include "claude/assistant.hpp"
#include "config.hpp"
#include "save_report.hpp"
#include "server/access.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zelvo {

namespace asio = boost::asio;

namespace {

// Answers the settings and connectors requests with coroutines that turn an ApiRequest into an
// ApiResponse. The two reads check the token first; the save judges the body, then the token, and
// then holds one lock while it validates, writes the file, replaces the stored settings and
// restarts Claude if needed. The file comes before memory, so a failed write leaves the stored
// settings as they were. Refusals about the body's type, size and syntax are plain text, later
// ones are JSON with an "error" key, and a wrong token gets a bare 403.
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

ApiResponse json_reply(int status, const json& value) { return {status, std::string(kJsonType), dump_compact(value)}; }
ApiResponse json_reply(int status, const ordered_json& value) {
  return {status, std::string(kJsonType), dump_compact(value)};
}
ApiResponse text_refusal(int status, std::string text) { return {status, std::string(kTextType), std::move(text)}; }
ApiResponse forbidden() { return {403, {}, {}}; }
ApiResponse error_reply(std::string_view message) { return json_reply(500, json{{"error", message}}); }

// A session id as a launch makes it: the command line is judged at its real length.
constexpr std::string_view kSessionIdShape = "00000000-0000-4000-8000-000000000000";

bool token_ok(const ApiRequest& request) { return token_eq(request.token, TOKEN()); }

// Has no upper-case range because its caller lower-cases the type first.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
}

}  // namespace

// "Application/LD+JSON; charset=utf-8" is cut at the ";" and lower-cased, and its subtype
// "ld+json" passes by its ending; "text/json" fails on the part before the slash.
bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string mime = lower_ascii(trim_blanks(value->substr(0, value->find(';'))));
  auto slash = mime.find('/');
  if (slash == std::string::npos || mime.substr(0, slash) != "application") return false;
  std::string_view subtype = std::string_view(mime).substr(slash + 1);
  if (subtype.empty()) return false;
  for (char c : subtype)
    if (!is_token_char(c)) return false;
  return subtype == "json" || subtype.ends_with("+json");
}

std::optional<ApiResponse> body_refusal(std::optional<std::string_view> content_type,
                                        std::optional<std::uint64_t> length) {
  if (!is_json_content_type(content_type))
    return text_refusal(415, "Expected request with `Content-Type: application/json`");
  // An unknown length passes here, and so does a body of exactly 2097152 bytes.
  if (length && *length > kConfigBodyLimit) return body_too_large();
  return std::nullopt;
}

ApiResponse body_too_large() { return text_refusal(413, "Failed to buffer the request body: length limit exceeded"); }

std::variant<json, ApiResponse> take_json_body(const ApiRequest& request) {
  // The body is complete by now, so its real size is tested, whatever length was announced.
  if (auto refusal = body_refusal(request.content_type, request.body.size())) return std::move(*refusal);
  auto value = parse_json(request.body);
  if (!value) return text_refusal(400, "Failed to parse the request body as JSON: " + value.error().message());
  return std::move(*value);
}

// With no earlier settings the answer is yes. A field that isn't compared here is saved without a
// restart, so a new setting that affects the launch must be added to the comparison.
bool needs_restart(const std::optional<AssistantConfig>& old, const AssistantConfig& next) {
  if (!old) return true;
  return old->context != next.context || old->connectors != next.connectors ||
         old->docsSites != next.docsSites || old->model != next.model || old->effort != next.effort;
}

asio::awaitable<ApiResponse> get_config(std::shared_ptr<AppState> state, ApiRequest request) {
  if (!token_ok(request)) co_return forbidden();
  // Without stored settings the page gets what a JSON null converts to, so the reply has the same
  // form either way.
  auto config = config_snapshot(*state).value_or(config_from_value(json(nullptr)));
  co_return json_reply(200, config_to_json(config));
}

// The first failing step decides the answer: 415, 413 or 400 for the body, 403 for the token, 400
// for unusable settings, 500 for a restart during a call, 500 for a failed write.
asio::awaitable<ApiResponse> save_config(std::shared_ptr<AppState> state, ApiRequest request) {
  auto body = take_json_body(request);
  if (auto* refusal = std::get_if<ApiResponse>(&body)) co_return std::move(*refusal);
  if (!token_ok(request)) co_return forbidden();

  // One save at a time, so the file and the stored settings never disagree.
  auto guard = co_await state->config_save_lock.lock();
  AssistantConfig next = config_from_value(std::get<json>(body));
  // Settings that Claude could never be started with are refused, whatever else holds.
  auto refusal = settings_refusal(next);
  // The launch command is built only from settings that passed the first check, and the first
  // refusal found is the one reported.
  if (!refusal)
    refusal = command_line_problem(claude_launch_spec(next, state->assistant->workspace, kSessionIdShape),
                                   system_argument_limits());
  if (refusal) co_return json_reply(400, json{{"error", *refusal}});
  // Read under the save lock, so no other save can change the settings between this comparison and
  // the write.
  auto old = config_snapshot(*state);
  bool restart = needs_restart(old, next);
  // A call blocks only a save that would restart a configured Claude; first settings, or changes
  // that need no restart, go through.
  if (old && restart && state->in_call.load()) co_return error_reply(kInCallRefusal);
  // Off the I/O workers: the write waits for the disk.
  auto path = config_path(state->data_dir);
  auto written = co_await save_state_file_reported(path, config_file_text(next));
  if (!written) {
    // Named as the other saves name theirs; the page keeps the change in the form.
    log_failed_save(path, written.error());
    co_return error_reply(save_failure_text(path, written.error()));
  }
  // Must precede start_assistant, which is handed only the state and so has no other way to get
  // the new settings.
  state->config.with([&](auto& slot) { slot = next; });
  if (restart) {
    log_line("config saved");
    start_assistant(state);
  } else {
    log_line("config saved (no restart needed)");
  }
  co_return json_reply(200, json{{"ok", true}, {"restarted", restart}});
}

asio::awaitable<ApiResponse> get_connectors(std::shared_ptr<AppState> state, ApiRequest request) {
  if (!token_ok(request)) co_return forbidden();
  auto query_at = request.target.find('?');
  // The whole query must be "fresh=1"; "fresh=1&x=2" counts as not fresh.
  bool fresh = query_at != std::string::npos && std::string_view(request.target).substr(query_at + 1) == "fresh=1";
  auto names = co_await list_connectors(state, fresh);
  if (!names) co_return error_reply(names.error().message());
  co_return json_reply(200, json(*names));
}

}  // namespace zelvo
