// A Claude Code session record or peer key file of any content, read from its file: what is
// read keeps its rules (a positive process id), and a peer token is the key file's own text.
#include <unistd.h>

#include "claude/sessions.hpp"
#include "fuzz.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const auto dir = scratch_folder("sessions");
  auto text = fuzz_text(data, size);
  if (auto info = zelvo::parse_session_record(text)) {
    FUZZ_CHECK(info->pid > 0);
  }
  if (size > zelvo::kSessionFileLimit) return 0;  // such files are not read
  const auto pid = static_cast<std::uint32_t>(::getpid());
  FUZZ_CHECK(zelvo::write_file_atomic(dir / (std::to_string(pid) + ".json"), text).has_value());
  FUZZ_CHECK(zelvo::write_file_atomic(dir / (std::to_string(pid) + ".peer.key"), text).has_value());
  if (auto info = zelvo::read_session_by_pid_in(dir, pid)) FUZZ_CHECK(zelvo::parse_session_record(text) == info);
  auto token = zelvo::read_peer_token_in(dir, pid);
  auto value = zelvo::parse_json(text);
  bool has_token = value && value->is_object() && value->contains("peerToken") && (*value)["peerToken"].is_string();
  FUZZ_CHECK(token.has_value() == has_token);
  if (token) FUZZ_CHECK(*token == (*value)["peerToken"].get<std::string>());
  return 0;
}
