// An /ext caption message of any shape is classified without a crash; speakers and finals follow
// their rules whatever the text.
#include "fuzz.hpp"
#include "pipeline/captions.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  (void)zelvo::final_caption_passes(text);
  auto value = zelvo::parse_json(text);
  if (!value) return 0;
  (void)zelvo::classify_caption(*value, 1'700'000'000'000);
  auto speaker = zelvo::caption_speaker(*value);
  FUZZ_CHECK(!speaker.empty());
  return 0;
}
