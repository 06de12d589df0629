// Claude Code's session records and peer key files.
#include "claude/sessions.hpp"

#include <signal.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <system_error>

#include "util/files.hpp"
#include "util/text.hpp"

namespace zelvo {

namespace fs = std::filesystem;

// Worked out on the first call and kept until exit, so a later change to HOME goes unnoticed and
// the returned reference stays valid.
const fs::path& SESSIONS_DIR() {
  static const fs::path dir = [] {
    const char* home = std::getenv("HOME");
    fs::path base;
    if (home && is_valid_utf8(home)) base = home;
    return base / ".claude/sessions";
  }();
  return dir;
}

bool process_is_alive(std::int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  // Signal 0 delivers nothing: kill() only checks that the process exists and that we may signal
  // it. A process of another user that we may not signal therefore counts as not alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

namespace {

// These are the members session_from_value reads; one added there belongs here too, or its
// duplicates go unnoticed. Other keys may repeat without the record being refused.
constexpr const char* kRecordMembers[] = {"pid", "messagingSocketPath", "status", "waitingFor"};

bool is_record_member(const std::string& key) {
  for (auto m : kRecordMembers)
    if (key == m) return true;
  return false;
}

// True when a member of the record occurs twice in the top-level object.
bool has_duplicate_member(std::string_view text) {
  std::set<std::string> seen;
  bool duplicate = false;
  // A parsed object holds one value per key, so repeats show only while parsing. Keys of the
  // top-level object arrive at depth 1: {"pid":1,"pid":2} is a duplicate, while
  // {"pid":1,"x":{"pid":2}} is not, its inner key being at depth 2.
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (is_record_member(key) && !seen.insert(key).second) duplicate = true;
    }
    return true;
  };
  // With false as the last argument a syntax error throws nothing and yields a discarded value.
  auto parsed = json::parse(text, watch, false);
  (void)parsed;
  return duplicate;
}

// Absent and null both give none and leave ok alone. A value of another type clears ok, which is
// never set back to true here, so one flag can serve several calls in a row.
std::optional<std::string> optional_text(const json& object, const char* key, bool& ok) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::optional<SessionInfo> live(std::optional<SessionInfo> info) {
  // The pid widens to 64 bits on the way in, so 4294967295 fails the range check instead of
  // turning into -1, which kill() takes as every process.
  if (!info || !process_is_alive(info->pid)) return std::nullopt;
  return info;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: for "a" and ".json" the subtraction 1 - 5 would wrap round and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<SessionInfo> session_from_value(const json& value) {
  if (!value.is_object()) return std::nullopt;
  SessionInfo info;
  auto pid = value.find("pid");
  if (pid == value.end()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // too, so this case is tested first. A pid written as 12.0 is a float and is refused.
  if (pid->is_number_unsigned()) {
    auto n = pid->get<std::uint64_t>();
    if (n > UINT32_MAX) return std::nullopt;
    info.pid = static_cast<std::uint32_t>(n);
  } else if (pid->is_number_integer()) {
    auto n = pid->get<std::int64_t>();
    if (n < 0 || n > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
    info.pid = static_cast<std::uint32_t>(n);
  } else {
    return std::nullopt;
  }
  // No process has id 0, and signalling it would reach our own process group.
  if (info.pid == 0) return std::nullopt;
  auto socket = value.find("messagingSocketPath");
  if (socket == value.end() || !socket->is_string()) return std::nullopt;
  info.messagingSocketPath = socket->get<std::string>();
  bool ok = true;
  info.status = optional_text(value, "status", ok);
  info.waitingFor = optional_text(value, "waitingFor", ok);
  if (!ok) return std::nullopt;
  return info;
}

std::optional<SessionInfo> parse_session_record(std::string_view text) {
  auto value = parse_json(text);
  if (!value || has_duplicate_member(text)) return std::nullopt;
  return session_from_value(*value);
}

std::optional<SessionInfo> read_session_by_pid_in(const fs::path& dir, std::uint32_t pid) {
  auto text = read_regular_file(dir / (std::to_string(pid) + ".json"), kSessionFileLimit);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  // Liveness is judged by the pid inside the record, not by the one in the file name.
  return live(parse_session_record(*text));
}

std::optional<SessionInfo> find_session_by_id_in(const fs::path& dir, std::string_view id) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    auto name = it->path().filename().string();
    if (!ends_with(name, ".json")) continue;
    auto text = read_regular_file(it->path(), kSessionFileLimit);
    if (!text || !is_valid_utf8(*text)) continue;
    auto value = parse_json(*text);
    // A file that cannot be read or parsed is passed over, so one bad record does not hide the
    // others.
    if (!value || !value->is_object()) continue;
    auto session_id = value->find("sessionId");
    if (session_id == value->end() || !session_id->is_string() ||
        session_id->get_ref<const std::string&>() != id)
      continue;
    return live(session_from_value(*value));
  }
  return std::nullopt;
}

std::optional<std::string> read_peer_token_in(const fs::path& dir, std::uint32_t pid) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  // The dot keeps pid 12 from matching a key file of pid 123.
  const std::string prefix = std::to_string(pid) + ".";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    auto name = it->path().filename().string();
    if (!name.starts_with(prefix) || !ends_with(name, ".key")) continue;
    // Only the first matching file counts.
    auto text = read_regular_file(it->path(), kSessionFileLimit);
    if (!text) return std::nullopt;
    auto value = parse_json(*text);
    if (!value || !value->is_object()) return std::nullopt;
    auto token = value->find("peerToken");
    if (token == value->end() || !token->is_string()) return std::nullopt;
    return token->get<std::string>();
  }
  return std::nullopt;
}

std::optional<SessionInfo> read_session_by_pid(std::uint32_t pid) {
  return read_session_by_pid_in(SESSIONS_DIR(), pid);
}
std::optional<SessionInfo> find_session_by_id(std::string_view id) {
  return find_session_by_id_in(SESSIONS_DIR(), id);
}
std::optional<std::string> read_peer_token(std::uint32_t pid) { return read_peer_token_in(SESSIONS_DIR(), pid); }

}  // namespace zelvo
