// update.json of any content: any fault gives all defaults, a key written twice is a fault,
// and the preferences written back read as themselves.
#include <string>

#include "fuzz.hpp"
#include "update/state.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  auto prefs = zelvo::parse_prefs(text);
  FUZZ_CHECK(zelvo::parse_prefs(zelvo::render_prefs(prefs)) == prefs);

  auto value = zelvo::parse_json_unique_keys(text);
  if (!value || !value->is_object()) {
    FUZZ_CHECK(prefs == zelvo::Prefs{});
    return 0;
  }
  // The same object with one key twice in front of its own.
  auto open = text.find('{');
  std::string twice = std::string(text.substr(0, open + 1)) + R"("k":1,"k":1)" + (value->empty() ? "" : ",") +
                      std::string(text.substr(open + 1));
  FUZZ_CHECK(zelvo::parse_prefs(twice) == zelvo::Prefs{});
  if (prefs.beta) FUZZ_CHECK(value->at("beta") == zelvo::json(true));
  if (prefs.last_version) FUZZ_CHECK(value->at("lastVersion") == zelvo::json(*prefs.last_version));
  if (prefs.last_check) FUZZ_CHECK(value->at("lastCheck") == zelvo::json(*prefs.last_check));
  return 0;
}
