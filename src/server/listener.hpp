// The HTTP and WebSocket server on the listener that the set-up hook bound.
#pragma once

#include <memory>

#include "util/fd.hpp"

namespace zelvo {

struct AppState;

// Serves until the process ends; one task per connection. Failures are logged, never fatal.
void spawn_server(std::shared_ptr<AppState> state, UniqueFd listener);

// Shuts the listening socket from any thread: from here on connections are refused, and the
// accept loop ends. Connections that are not upgraded close as soon as no handler runs for them.
void stop_accepting(AppState& state);

}  // namespace zelvo
