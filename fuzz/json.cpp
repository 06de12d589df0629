// Any text: parsing never crashes, and a parsed value renders to text that parses to itself.
#include "fuzz.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  if (auto value = zelvo::parse_json(text)) {
    auto again = zelvo::parse_json(zelvo::dump_compact(*value));
    FUZZ_CHECK(again && *again == *value);
  }
  if (auto value = zelvo::parse_ordered_json(text)) {
    auto again = zelvo::parse_ordered_json(zelvo::dump_pretty(*value));
    FUZZ_CHECK(again && *again == *value);
  }
  return 0;
}
