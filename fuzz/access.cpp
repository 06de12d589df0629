// The server's access rules on outside text: the port variable, the token in a query string,
// the token comparison and the Host and Origin checks.
#include <string>

#include "fuzz.hpp"
#include "server/access.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto text = fuzz_text(data, size);

  auto port = zelvo::parse_port(text);
  // A port we accept reads back from its own decimal form.
  FUZZ_CHECK(zelvo::parse_port(std::to_string(port)) == port);

  if (auto token = zelvo::query_token(text)) {
    FUZZ_CHECK(zelvo::token_eq(token, *token));
  }
  // The comparison agrees with plain equality, whatever the lengths.
  auto half = text.substr(0, size / 2);
  auto rest = text.substr(size / 2);
  FUZZ_CHECK(zelvo::token_eq(std::string(half), rest) == (half == rest));
  FUZZ_CHECK(!zelvo::token_eq(std::nullopt, rest));

  auto header = zelvo::header_text(text);
  bool host = zelvo::host_allowed(header, 7777);
  bool origin = zelvo::origin_allowed(header, 7777);
  (void)zelvo::extension_origin_allowed(header);
  // Only loopback names pass, so a long or empty header never does.
  if (!header || header->empty() || header->size() > 64) FUZZ_CHECK(!host && !origin);
  return 0;
}
