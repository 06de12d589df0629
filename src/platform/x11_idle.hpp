// Input idle time from the X server's screen-saver extension, kept apart so that Xlib's
// macros reach no other file.
#pragma once

#include <optional>
#include <string>

namespace zelvo {

// Seconds since the last keyboard or mouse input on that display; none without a display
// or without the extension.
std::optional<double> x11_idle_seconds(const std::string& display);

}  // namespace zelvo
