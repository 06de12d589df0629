// Errors as values: a chain of messages, outermost first, carried by std::expected.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace zelvo {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Adds an outer message: what was being done when the inner error happened.
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && { return std::move(context(std::move(outer))); }

  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // The whole chain joined by ": ".
  std::string detail() const;
  const std::vector<std::string>& chain() const { return chain_; }

  // The operating system's text for an errno value, e.g. "Address already in use".
  static Error from_errno(int code);

 private:
  std::vector<std::string> chain_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> failure(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> failure(Error error) { return std::unexpected(std::move(error)); }
// The current errno as a failure.
std::unexpected<Error> errno_failure();

}  // namespace zelvo
