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

// One output line, NAME: TARGET - STATUS, as its name and status.
struct McpLine {
  std::string name;
  std::string_view status;  // in the line
};
std::optional<McpLine> parse_mcp_line(std::string_view line);
// One output line: the name of a connected connector, or nothing.
std::optional<std::string> parse_mcp_list(std::string_view line);

// A whole output: the connected names in line order, and how many connectors were not checked
// because the folder is not trusted.
struct McpListing {
  std::vector<std::string> names;
  std::size_t untrusted = 0;
};
McpListing parse_mcp_output(std::string_view output);

}  // namespace zelvo
