// The application's one log writer.
#include "util/log.hpp"

#include <cerrno>
#include <mutex>
#include <unistd.h>

#include "util/text.hpp"

namespace zelvo {

void log_line(std::string message) {
  std::string line;
  line.reserve(message.size() + 9);
  line += "[zelvo] ";
  line += escape_controls(cut_text(message, kLogMessageChars));
  line += '\n';
  // A line longer than the pipe's atomic size goes out in pieces: the lock keeps the pieces
  // of two lines apart.
  static std::mutex stderr_mutex;  // guards writes to standard error
  std::lock_guard lock(stderr_mutex);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone; there is nobody left to tell
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace zelvo
