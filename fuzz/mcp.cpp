// `claude mcp list` output of any content: each name found opens its own line, in line order;
// a line's name, and whether it counts as not checked, depend neither on the lines around it nor
// on CR LF line ends.
#include <string>

#include "claude/connectors.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  auto whole = zelvo::parse_mcp_output(text);
  const auto& names = whole.names;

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
    first.names.insert(first.names.end(), rest.names.begin(), rest.names.end());
    FUZZ_CHECK(first.names == names);
    FUZZ_CHECK(first.untrusted + rest.untrusted == whole.untrusted);
  }

  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto from_crlf = zelvo::parse_mcp_output(crlf);
  FUZZ_CHECK(from_crlf.names == names && from_crlf.untrusted == whole.untrusted);
  return 0;
}
