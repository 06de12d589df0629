// /pty frames of any content into a real pseudo-terminal: a binary frame's bytes reach the
// terminal unchanged, a text frame resizes it only when it is a "resize" object, and the size
// follows the field rule (a JSON non-negative integer, low 16 bits, else 100 by 30).
// The first input byte picks the frame kind: odd for text.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "claude/pty.hpp"
#include "fuzz.hpp"
#include "server/sessions.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace {

struct Terminal {
  zelvo::Runtime runtime{zelvo::Runtime::CallerDriven{}};
  int slave = -1;
  std::shared_ptr<zelvo::TerminalSession> session;

  Terminal() {
    int master = -1;
    FUZZ_CHECK(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK | O_CLOEXEC);
    ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK | O_CLOEXEC);
    session = std::make_shared<zelvo::TerminalSession>(runtime.executor(), zelvo::Child{}, zelvo::UniqueFd(master));
  }

  winsize size() const {
    winsize ws{};
    ::ioctl(slave, TIOCGWINSZ, &ws);
    return ws;
  }

  // What the terminal's program reads: at least `want` bytes, unless none come for long.
  std::string read(std::size_t want) {
    std::string got;
    auto quiet_since = std::chrono::steady_clock::now();
    for (;;) {
      settle(runtime.io());
      char buf[65536];
      ssize_t n = ::read(slave, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        quiet_since = std::chrono::steady_clock::now();
        continue;
      }
      if (got.size() >= want) return got;
      // The line discipline hands bytes over a moment later.
      if (std::chrono::steady_clock::now() - quiet_since > std::chrono::seconds(10)) return got;
      pollfd p{slave, POLLIN, 0};
      ::poll(&p, 1, 1);
    }
  }
};

// The rule, read from the field's own rendering: only digits make a JSON integer here.
std::uint16_t expected_size(const zelvo::json& object, const char* key, std::uint16_t fallback) {
  if (!object.contains(key)) return fallback;
  auto text = object[key].dump();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return fallback;
  std::uint32_t low = 0;
  for (char c : text) low = (low * 10 + static_cast<std::uint32_t>(c - '0')) % 65536;
  return static_cast<std::uint16_t>(low);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static auto& t = *new Terminal;
  if (size == 0) return 0;
  bool text = data[0] & 1;
  auto frame = fuzz_text(data + 1, size - 1);
  auto before = t.size();
  boost::asio::co_spawn(t.runtime.executor(), zelvo::handle_pty_frame(t.session, text, std::string(frame)), boost::asio::detached);
  settle(t.runtime.io());
  auto typed = t.read(text ? 0 : frame.size());
  auto after = t.size();
  if (!text) {
    FUZZ_CHECK(typed == frame);
    FUZZ_CHECK(after.ws_row == before.ws_row && after.ws_col == before.ws_col);
    return 0;
  }
  FUZZ_CHECK(typed.empty());
  auto value = zelvo::parse_json(frame);
  if (value && value->is_object() && zelvo::string_field(*value, "type") == "resize") {
    FUZZ_CHECK(after.ws_row == expected_size(*value, "rows", 30));
    FUZZ_CHECK(after.ws_col == expected_size(*value, "cols", 100));
    FUZZ_CHECK(after.ws_xpixel == 0 && after.ws_ypixel == 0);
  } else {
    FUZZ_CHECK(after.ws_row == before.ws_row && after.ws_col == before.ws_col);
  }
  // The handler never touches a terminal that is not there.
  boost::asio::co_spawn(t.runtime.executor(), zelvo::handle_pty_frame(nullptr, text, std::string(frame)), boost::asio::detached);
  settle(t.runtime.io());
  return 0;
}
