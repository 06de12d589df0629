// The application's one log writer: "[zelvo] " + message on standard error.
#pragma once

#include <cstddef>
#include <string>

namespace zelvo {

// A message longer than this many characters is cut; a single value inside one (the
// settings context, a list) is best cut by its caller to kLogValueChars.
inline constexpr std::size_t kLogMessageChars = 4000;
inline constexpr std::size_t kLogValueChars = 200;

// Writes "[zelvo] " + message + "\n" to standard error under one lock, so concurrent lines
// never interleave, however long. Control characters in the message are escaped, so outside
// text can never forge a line. Never put the page token or a peer token into a message.
void log_line(std::string message);

}  // namespace zelvo
