// Errors as values.
#include "util/error.hpp"

#include <cerrno>
#include <cstring>

namespace zelvo {

std::string Error::detail() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

Error Error::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return Error(text);
}

std::unexpected<Error> errno_failure() { return std::unexpected(Error::from_errno(errno)); }

}  // namespace zelvo
