// ui-state.json of any content: only a JSON object whose "pinned" is true pins the window,
// whatever white space it carries, and nothing else around it is forgiven.
#include <string>

#include "app.hpp"
#include "fuzz.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  bool pinned = zelvo::ui_state_pinned(text);
  std::string padded = " \n" + std::string(text) + "\t\r\n";
  FUZZ_CHECK(zelvo::ui_state_pinned(padded) == pinned);
  // A stray byte after a document, or a byte-order mark before it, makes the file unusable.
  FUZZ_CHECK(!zelvo::ui_state_pinned(std::string(text) + "x"));
  FUZZ_CHECK(!zelvo::ui_state_pinned("\xEF\xBB\xBF" + std::string(text)));
  if (pinned) {
    auto value = zelvo::parse_json(text);
    FUZZ_CHECK(value && value->is_object() && value->at("pinned") == zelvo::json(true));
    FUZZ_CHECK(zelvo::ui_state_pinned(zelvo::dump_compact(*value)));
  }
  return 0;
}
