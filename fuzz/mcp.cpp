// `claude mcp list` output of any content: each name found is a non-empty single line.
#include "claude/connectors.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  for (const auto& name : zelvo::parse_mcp_output(text)) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find('\n') == std::string::npos);
  }
  (void)zelvo::parse_mcp_list(text);
  return 0;
}
