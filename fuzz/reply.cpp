// Claude Code's reply of any content: the answer found in it only carries http and https links,
// public ones first.
#include <variant>

#include "fuzz.hpp"
#include "pipeline/answers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto outcome = zelvo::parse_reply(fuzz_text(data, size));
  if (auto* answer = std::get_if<zelvo::Answer>(&outcome.form)) {
    bool internal_seen = false;
    for (const auto& link : answer->links) {
      FUZZ_CHECK(link.url.starts_with("http://") || link.url.starts_with("https://"));
      if (link.internal) internal_seen = true;
      else FUZZ_CHECK(!internal_seen);
    }
  }
  return 0;
}
