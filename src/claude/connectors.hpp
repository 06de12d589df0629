// The user's Claude Code connectors, listed through `claude mcp list` and cached.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/async_mutex.hpp"
#include "util/error.hpp"

namespace zelvo {

struct AppState;

// AppState.connectors: the list of the last successful run, behind a lock held for the
// whole of a run.
struct ConnectorsCache {
  AsyncMutex lock;                                 // guards names, held across the run
  std::optional<std::vector<std::string>> names;  // none until a run succeeds
  std::chrono::milliseconds limit{60'000};        // how long one run may take
};

// The names of the connected connectors; `fresh` runs the command even with a cached list.
boost::asio::awaitable<Result<std::vector<std::string>>> list_connectors(std::shared_ptr<AppState> state,
                                                                         bool fresh);
// Fills the cache at start-up; the result is dropped.
boost::asio::awaitable<void> list_connectors_task(std::shared_ptr<AppState> state);

// One output line: the name of a connected connector, or nothing.
std::optional<std::string> parse_mcp_list(std::string_view line);
// The names of a whole output, in line order.
std::vector<std::string> parse_mcp_output(std::string_view output);

}  // namespace zelvo
