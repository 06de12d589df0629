// Who may talk to the local server: the port, the page token and the access checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zelvo {

// The identifier Chromium gives our own extension; it follows from the key in its manifest.
extern const std::string_view EXTENSION_ID;

inline constexpr std::uint16_t kDefaultPort = 7777;

// ZELVO_PORT as an unsigned 16-bit decimal number ("+" allowed, leading zeros allowed),
// else 7777. The raw value is passed so tests need no environment.
std::uint16_t parse_port(std::optional<std::string_view> env_value);

// The server's port: ZELVO_PORT or 7777, computed once. When ZELVO_PORT is 0 the system
// picks a port at bind time and `settle_port` records it before anything else reads it.
std::uint16_t PORT();
void settle_port(std::uint16_t bound);

// The page's access token: 32 lowercase hex digits of a random version-4 UUID. `init_token`
// draws it once; it fails, rather than falling back to a weaker token, when the system's
// random source fails.
Result<> init_token();
const std::string& TOKEN();
// Builds the token text from 16 random bytes (version and variant bits set here).
std::string token_from_bytes(const unsigned char (&bytes)[16]);

// A header value counts only when every byte is visible ASCII (32..126) or a tab.
std::optional<std::string> header_text(std::optional<std::string_view> raw);
// The raw value of the first query pair that begins with "t="; nothing after a "#" counts.
std::optional<std::string> query_token(std::string_view target);
// Equal in constant time over the whole length.
bool token_eq(const std::optional<std::string>& presented, std::string_view expected);
// Host is exactly "127.0.0.1:<port>" or "localhost:<port>".
bool host_allowed(const std::optional<std::string>& host, std::uint16_t port);
// Origin is exactly "http://127.0.0.1:<port>" or "http://localhost:<port>".
bool origin_allowed(const std::optional<std::string>& origin, std::uint16_t port);
bool extension_origin_allowed(const std::optional<std::string>& origin);
// Whether a comma-separated header value (Connection, Upgrade) holds `token`: blanks and
// tabs around each item do not count, nor does letter case in ASCII.
bool token_list_has(std::string_view value, std::string_view token);

}  // namespace zelvo
