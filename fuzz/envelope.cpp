// Cross-session messages: any text survives the envelope, and any reply unwraps without a crash.
#include <string>

#include "claude/socket.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  (void)zelvo::unwrap_envelope(text);
  auto escaped = zelvo::escape_envelope_text(text);
  // Escaped text can never close the envelope early.
  FUZZ_CHECK(escaped.find("</cross-session-message>") == std::string::npos);
  (void)zelvo::unwrap_envelope(zelvo::wrap_envelope("uds:/tmp/cc-socks/1.sock", text));
  return 0;
}
