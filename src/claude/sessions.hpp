// Claude Code's session records and peer key files in ~/.claude/sessions: read, never written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zelvo {

// A Claude Code session record as the application keeps it.
struct SessionInfo {
  std::uint32_t pid = 0;
  std::string messagingSocketPath;
  std::optional<std::string> status;
  std::optional<std::string> waitingFor;

  bool operator==(const SessionInfo&) const = default;
};

// A session record or key file is a few hundred bytes; larger files, and anything that is
// not a regular file, are not read.
inline constexpr std::size_t kSessionFileLimit = 64 * 1024;

// HOME + ".claude/sessions", computed once; ".claude/sessions" when HOME is unset or not UTF-8.
const std::filesystem::path& SESSIONS_DIR();

// Whether a process id names a live process we may signal. 0 and ids past the largest
// signed 32-bit value never count: kill() would read them as a process group or "all".
bool process_is_alive(std::int64_t pid);

// The record of one file's text; absent when it is not exactly one JSON object with the
// required members of the right types, or a member of the record occurs twice.
std::optional<SessionInfo> parse_session_record(std::string_view text);
// The record of an already parsed value (duplicates are already gone).
std::optional<SessionInfo> session_from_value(const json& value);

// The live record "<pid>.json", or none.
std::optional<SessionInfo> read_session_by_pid(std::uint32_t pid);
// The live record whose "sessionId" equals `id`; the first file in the listing decides.
std::optional<SessionInfo> find_session_by_id(std::string_view id);

// The "peerToken" of the first key file "<pid>.*.key" in the listing, when it holds one.
std::optional<std::string> read_peer_token(std::uint32_t pid);

// The same readers on another folder, for tests.
std::optional<SessionInfo> read_session_by_pid_in(const std::filesystem::path& dir, std::uint32_t pid);
std::optional<SessionInfo> find_session_by_id_in(const std::filesystem::path& dir, std::string_view id);
std::optional<std::string> read_peer_token_in(const std::filesystem::path& dir, std::uint32_t pid);

}  // namespace zelvo
