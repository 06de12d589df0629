// The release manifest from any bytes: what it accepts is a semantic version, and the same
// release written back as a manifest reads as the same release.
#include "fuzz.hpp"
#include "update/manifest.hpp"
#include "update/version.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto release = zelvo::parse_manifest(fuzz_text(data, size), "linux-x86_64");
  if (!release) return 0;
  FUZZ_CHECK(zelvo::parse_semver(release->version).has_value());
  zelvo::json doc = {{"version", release->version},
                     {"platforms", {{"linux-x86_64", {{"url", release->url}, {"signature", release->signature}}}}}};
  if (release->notes) doc["notes"] = *release->notes;
  auto again = zelvo::parse_manifest(zelvo::dump_compact(doc), "linux-x86_64");
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->version == release->version && again->notes == release->notes && again->url == release->url &&
             again->signature == release->signature);
  return 0;
}
