// The HTTP and WebSocket server on the listener that the set-up hook bound.
#pragma once

#include <memory>

#include "util/fd.hpp"

namespace zelvo {

struct AppState;

// Serves until the process ends; one task per connection. Failures are logged, never fatal.
void spawn_server(std::shared_ptr<AppState> state, UniqueFd listener);

}  // namespace zelvo
