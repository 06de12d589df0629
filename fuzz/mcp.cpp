// `claude mcp list` output of any content: each name found opens its own line, in line order;
// a line's name does not depend on the lines around it or on CR LF line ends.
#include <string>

#include "claude/connectors.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  auto names = zelvo::parse_mcp_output(text);

  std::size_t at = 0;
  for (const auto& name : names) {
    FUZZ_CHECK(name.find('\n') == std::string::npos);
    auto found = text.find(name + ": ", at);
    while (found != std::string_view::npos && found != 0 && text[found - 1] != '\n')
      found = text.find(name + ": ", found + 1);
    FUZZ_CHECK(found != std::string_view::npos);
    at = text.find('\n', found);
    if (at == std::string_view::npos) at = text.size();
  }

  if (auto nl = text.find('\n', size / 2); nl != std::string_view::npos) {
    auto first = zelvo::parse_mcp_output(text.substr(0, nl + 1));
    auto rest = zelvo::parse_mcp_output(text.substr(nl + 1));
    first.insert(first.end(), rest.begin(), rest.end());
    FUZZ_CHECK(first == names);
  }

  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  FUZZ_CHECK(zelvo::parse_mcp_output(crlf) == names);
  return 0;
}
