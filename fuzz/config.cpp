// The settings record from any JSON: normalising is idempotent, and what config.json would hold
// reads back as the same record.
#include "config.hpp"
#include "fuzz.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto value = zelvo::parse_json(fuzz_text(data, size));
  if (!value) return 0;
  auto config = zelvo::config_from_value(*value);
  auto file = zelvo::parse_json(zelvo::config_file_text(config));
  FUZZ_CHECK(file.has_value());
  auto again = zelvo::config_from_value(*file);
  FUZZ_CHECK(zelvo::config_file_text(again) == zelvo::config_file_text(config));
  return 0;
}
