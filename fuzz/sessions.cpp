// A Claude Code session record of any content: read without a crash, and what is read keeps
// its rules (a positive process id).
#include "claude/sessions.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (auto info = zelvo::parse_session_record(fuzz_text(data, size))) {
    FUZZ_CHECK(info->pid > 0);
  }
  return 0;
}
