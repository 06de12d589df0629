// Who may talk to the local server.
#include "server/access.hpp"

#include "extension_id.hpp"
#include "util/text.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sys/random.h>

#include <fmt/format.h>

namespace zelvo {

// Settles the port and the page token once per process and compares what a request presents with
// them. Each value sits behind its own once_flag, so the first caller computes it and concurrent
// callers wait. TOKEN() aborts the process when the draw failed, so init_token belongs earlier in
// the start, where its error can still be reported. The token, host and origin checks take
// optional strings and refuse an absent one.
const std::string_view EXTENSION_ID = ZELVO_EXTENSION_ID;

namespace {

std::once_flag port_once;
// Atomic because settle_port can replace the value after the call_once is over, while other
// threads read it.
std::atomic<std::uint16_t> port_value{kDefaultPort};
std::once_flag token_once;
std::string token_value;
// A failed draw is final: the once_flag is spent, so later init_token calls return the same stored
// error.
Result<> token_status = failure("not drawn yet");

}  // namespace

std::uint16_t parse_port(std::optional<std::string_view> env_value) {
  if (!env_value) return kDefaultPort;
  std::string_view s = *env_value;
  if (s.starts_with('+')) s.remove_prefix(1);
  // A lone "+" ends here and gives the default.
  if (s.empty()) return kDefaultPort;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultPort;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value peaks at 655359 and can't wrap: "65536" gives the default
    // at its last digit, "00080" gives 80.
    if (value > 65535) return kDefaultPort;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t PORT() {
  std::call_once(port_once, [] {
    const char* env = std::getenv("ZELVO_PORT");
    port_value = parse_port(env ? std::optional<std::string_view>(env) : std::nullopt);
  });
  return port_value;
}

void settle_port(std::uint16_t bound) {
  // Spends the once_flag first; otherwise a later first PORT() would run its initializer and
  // overwrite the bound port.
  PORT();
  port_value = bound;
}

std::string token_from_bytes(const unsigned char (&in)[16]) {
  unsigned char b[16];
  std::copy(std::begin(in), std::end(in), b);
  // Only the top bits change: 0xFF becomes 0x4F here and 0xBF in byte 8, which leaves 122 random
  // bits.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

Result<> init_token() {
  std::call_once(token_once, [] {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
      // May deliver fewer bytes than asked or be interrupted by a signal, so the loop resumes at
      // `got` until all 16 are filled.
      ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        token_status = failure(Error::from_errno(errno).context("the system's random source failed"));
        return;
      }
      got += static_cast<std::size_t>(n);
    }
    token_value = token_from_bytes(bytes);
    token_status = {};
  });
  return token_status;
}

const std::string& TOKEN() {
  if (!init_token()) std::abort();  // the hook draws it first and stops the start on failure
  return token_value;
}

// A present but empty value passes as an empty string, which is distinct from none.
std::optional<std::string> header_text(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  for (char c : *raw) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return std::nullopt;
  }
  return std::string(*raw);
}

std::optional<std::string> query_token(std::string_view target) {
  target = target.substr(0, target.find('#'));  // a fragment is never part of the query
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // "/x?a=1&t=ab" skips "a=1" and gives "ab"; "t=" gives an empty string, not none. Percent
    // escapes are left undecoded.
    if (piece.size() >= 2 && piece.starts_with("t=")) return std::string(piece.substr(2));
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

bool token_eq(const std::optional<std::string>& presented, std::string_view expected) {
  // Equal sizes also keep the loop's index inside both strings.
  if (!presented || presented->size() != expected.size()) return false;
  // Differences are OR-ed together without an early exit; volatile keeps the compiler from cutting
  // the loop short.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff = diff | static_cast<unsigned char>((*presented)[i] ^ expected[i]);
  return diff == 0;
}

bool host_allowed(const std::optional<std::string>& host, std::uint16_t port) {
  return host && (*host == fmt::format("127.0.0.1:{}", port) || *host == fmt::format("localhost:{}", port));
}

bool origin_allowed(const std::optional<std::string>& origin, std::uint16_t port) {
  return origin && (*origin == fmt::format("http://127.0.0.1:{}", port) ||
                    *origin == fmt::format("http://localhost:{}", port));
}

bool extension_origin_allowed(const std::optional<std::string>& origin) {
  return origin && *origin == fmt::format("chrome-extension://{}", EXTENSION_ID);
}

// Whole items are compared: "keep-alive, Upgrade" holds "upgrade", while "upgrade2" does not.
bool token_list_has(std::string_view value, std::string_view token) {
  const auto wanted = lower_ascii(token);
  while (!value.empty()) {
    auto comma = value.find(',');
    if (lower_ascii(trim_blanks(value.substr(0, comma))) == wanted) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace zelvo
