// The connectors listing through `claude mcp list`.
#include "claude/connectors.hpp"

#include <boost/asio/this_coro.hpp>

#include "app.hpp"
#include "claude/prompt.hpp"
#include "util/text.hpp"

namespace zelvo {

namespace asio = boost::asio;

namespace {

// Bytes that are not UTF-8 become U+FFFD, as the page expects text.
std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = 1;
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x80) {
      len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
      if (len == 0 || i + len > bytes.size() || !is_valid_utf8(bytes.substr(i, len))) {
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

// The first ": " whose target has no space up to " - " decides: a bare address or a single
// command word, and a name may hold ": " itself ("A: B: C - Connected" names "A: B").
std::optional<std::string> name_before_bare_target(std::string_view line) {
  std::size_t from = 0;
  for (;;) {
    auto colon = line.find(": ", from);
    if (colon == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(colon + 2);
    auto space = rest.find(' ');
    if (space != std::string_view::npos && rest.substr(space).starts_with(" - ")) {
      auto status = rest.substr(space + 3);
      // A line that names no connector yields none, whatever its status says.
      if (colon == 0 || status.find("Connected") == std::string_view::npos) return std::nullopt;
      return std::string(line.substr(0, colon));
    }
    from = colon + 2;
  }
}

// Any other target (a command with its arguments, an address with its transport) runs up to
// the last " - ": the statuses Claude Code prints hold none.
std::optional<std::string> name_before_any_target(std::string_view line) {
  auto colon = line.find(": ");
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  auto dash = line.rfind(" - ");
  if (dash == std::string_view::npos || dash < colon + 2) return std::nullopt;
  if (line.substr(dash + 3).find("Connected") == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(0, colon));
}

}  // namespace

// Claude Code prints a header, a blank line and one line per connector, NAME: TARGET - STATUS:
//   wiki: python3 /opt/mcp/wiki.py --root /srv/wiki - ✔ Connected
//   remote: https://host/mcp (HTTP) - ✔ Connected
//   tools: /path/to/server --flag - ✘ Failed to connect — ENOENT: ...
//   cmd: cmd - - Not checked (folder not trusted; run `claude` here)
// Only a status with "Connected" (capital C) counts, so "Disconnected" does not.
std::optional<std::string> parse_mcp_list(std::string_view line) {
  if (auto name = name_before_bare_target(line)) return name;
  return name_before_any_target(line);
}

std::vector<std::string> parse_mcp_output(std::string_view output) {
  std::vector<std::string> names;
  while (!output.empty()) {
    auto nl = output.find('\n');
    auto line = output.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto name = parse_mcp_list(line)) names.push_back(std::move(*name));
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return names;
}

asio::awaitable<Result<std::vector<std::string>>> list_connectors(std::shared_ptr<AppState> state, bool fresh) {
  auto& cache = state->connectors;
  auto guard = co_await cache.lock.lock();
  if (cache.names && !fresh) co_return *cache.names;

  auto spec = login_shell_command("claude mcp list", child_environment(current_environment()));
  auto run = co_await run_captured(co_await asio::this_coro::executor, std::move(spec), cache.limit);
  if (!run) co_return failure(run.error().message());
  if (!run->status.success())
    co_return failure("`claude mcp list` failed: " + trim_space(lossy_utf8(run->err)));
  cache.names = parse_mcp_output(lossy_utf8(run->out));
  co_return *cache.names;
}

asio::awaitable<void> list_connectors_task(std::shared_ptr<AppState> state) {
  (void)co_await list_connectors(std::move(state), false);
}

}  // namespace zelvo
