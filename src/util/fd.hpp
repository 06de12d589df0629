// An owned file descriptor, closed when dropped.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "util/error.hpp"

namespace zelvo {

// Gives a descriptor one owner at a time: a move leaves -1 behind, so the emptied object's
// destructor closes nothing. make_pipe wraps both ends at once, so each closes on its own.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    // The field is -1 before close runs, so a second reset does nothing; descriptor 0 counts as
    // open.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read, write;
};

// Both ends close-on-exec.
inline Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_failure();
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace zelvo
