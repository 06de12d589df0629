// Bytes that arrive in pieces, cut into lines at line feeds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo {

// A carriage return before a line feed goes with it. A line longer than the limit, ended or
// not yet, is an overflow: the reader stops there instead of holding it.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t limit) : limit_(limit) {}

  void append(std::string_view bytes) { pending_.append(bytes); }

  // The next whole line; none while no line is complete, and none after an overflow.
  std::optional<std::string> next() {
    if (overflowed_) return std::nullopt;
    auto nl = pending_.find('\n', std::max(start_, scanned_));
    if (nl == std::string::npos) {
      // Lines taken are dropped only now, so a piece holding many costs one move.
      pending_.erase(0, start_);
      start_ = 0;
      scanned_ = pending_.size();
      overflowed_ = pending_.size() > limit_;
      return std::nullopt;
    }
    if (nl - start_ > limit_) {
      overflowed_ = true;
      return std::nullopt;
    }
    return take(nl, nl + 1);
  }

  // What follows the last line feed, as the last line once the input has ended; none when
  // nothing follows it or after an overflow.
  std::optional<std::string> rest() {
    if (overflowed_ || start_ == pending_.size()) return std::nullopt;
    if (pending_.size() - start_ > limit_) {
      overflowed_ = true;
      return std::nullopt;
    }
    return take(pending_.size(), pending_.size());
  }

  bool overflowed() const { return overflowed_; }

 private:
  std::string take(std::size_t end, std::size_t next) {
    std::string line = pending_.substr(start_, end - start_);
    start_ = next;
    if (line.ends_with('\r')) line.pop_back();
    return line;
  }

  std::size_t limit_;
  std::string pending_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // no line feed between start_ and this
  bool overflowed_ = false;
};

}  // namespace zelvo
