// The application's one log writer: "[zelvo] " + message on standard error.
#pragma once

#include <string>

namespace zelvo {

// Writes "[zelvo] " + message + "\n" to standard error under one lock, so concurrent lines
// never interleave, however long. Never put the page token or a peer token into a message.
void log_line(std::string message);

}  // namespace zelvo
