// Operating-system services that the core asks for.
#pragma once

#include <string_view>

#include "util/error.hpp"

namespace zelvo {

// Only these links are handed to the system: "http://" or "https://", exact bytes.
bool is_web_link(std::string_view url);

// The system's opener: `open` on macOS, `xdg-open` elsewhere, found on the search path.
std::string_view link_opener();

// Starts the opener with the address as its one argument, never through a shell, and
// reaps it in the background without looking at how it ended.
Result<> open_link(std::string_view url);

}  // namespace zelvo
