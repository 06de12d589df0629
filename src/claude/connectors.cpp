// The connectors listing through `claude mcp list`.
#include "claude/connectors.hpp"

#include <boost/asio/this_coro.hpp>

#include "app.hpp"
#include "claude/assistant.hpp"
#include "claude/prompt.hpp"
#include "util/files.hpp"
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

// Claude Code refuses any other name ("Invalid name"), so a line that begins with such a name
// and ": " is that connector's, whatever its target holds ("--header X-Api-Key: abc123").
bool is_cli_name(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The status runs from the last " - ": the statuses Claude Code prints hold none.
std::optional<McpLine> named_line(std::string_view line, std::size_t colon) {
  if (colon == 0) return std::nullopt;  // a line that names no connector
  auto dash = line.rfind(" - ");
  if (dash == std::string_view::npos || dash < colon + 2) return std::nullopt;
  return McpLine{std::string(line.substr(0, colon)), line.substr(dash + 3)};
}

// A hand-written name may hold ": " itself: the first ": " whose target has no space up to
// " - " decides (a bare address or a single command word), so "My wiki: notes: https://w -
// Connected" names "My wiki: notes".
std::optional<McpLine> line_with_bare_target(std::string_view line) {
  std::size_t from = 0;
  for (;;) {
    auto colon = line.find(": ", from);
    if (colon == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(colon + 2);
    auto space = rest.find(' ');
    if (space != std::string_view::npos && rest.substr(space).starts_with(" - ")) {
      if (colon == 0) return std::nullopt;
      return McpLine{std::string(line.substr(0, colon)), rest.substr(space + 3)};
    }
    from = colon + 2;
  }
}

}  // namespace

// Claude Code prints a header, a blank line and one line per connector, NAME: TARGET - STATUS:
//   wiki: python3 /opt/mcp/wiki.py --root /srv/wiki - ✔ Connected
//   remote: https://host/mcp (HTTP) - ✔ Connected
//   tools: /path/to/server --flag - ✘ Failed to connect — ENOENT: ...
//   cmd: cmd - - Not checked (folder not trusted; run `claude` here)
std::optional<McpLine> parse_mcp_line(std::string_view line) {
  auto colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  if (is_cli_name(line.substr(0, colon))) return named_line(line, colon);
  if (auto found = line_with_bare_target(line)) return found;
  // Any other target (a command with its arguments, an address with its transport).
  return named_line(line, colon);
}

// Only a status with "Connected" (capital C) counts, so "Disconnected" does not.
std::optional<std::string> parse_mcp_list(std::string_view line) {
  auto found = parse_mcp_line(line);
  if (!found || found->status.find("Connected") == std::string_view::npos) return std::nullopt;
  return std::move(found->name);
}

McpListing parse_mcp_output(std::string_view output) {
  McpListing listing;
  while (!output.empty()) {
    auto nl = output.find('\n');
    auto line = output.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto found = parse_mcp_line(line)) {
      if (found->status.find("Connected") != std::string_view::npos) listing.names.push_back(std::move(found->name));
      // Claude Code starts these in a folder it trusts, but does not check them here.
      else if (found->status.find("Not checked (folder not trusted") != std::string_view::npos) ++listing.untrusted;
    }
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return listing;
}

asio::awaitable<Result<std::vector<std::string>>> list_connectors(std::shared_ptr<AppState> state, bool fresh) {
  auto& cache = state->connectors;
  auto guard = co_await cache.lock.lock();
  if (cache.names && !fresh) co_return *cache.names;

  // In the folder Claude Code runs in: what the CLI reports (its trust, the connectors added
  // there) depends on the folder.
  const auto& workspace = state->assistant->workspace;
  if (auto made = create_folders(workspace); !made) co_return failure(made.error().message());
  auto spec = login_shell_command("claude mcp list", child_environment(current_environment()));
  spec.cwd = workspace;
  auto run = co_await run_captured(co_await asio::this_coro::executor, std::move(spec), cache.limit);
  if (!run) co_return failure(run.error().message());
  if (!run->status.success())
    co_return failure("`claude mcp list` failed: " + trim_space(lossy_utf8(run->err)));
  auto listing = parse_mcp_output(lossy_utf8(run->out));
  cache.names = std::move(listing.names);
  auto names = *cache.names;
  guard.reset();
  state->hub.publish({{"type", "connectors"}, {"untrusted", listing.untrusted}});
  co_return names;
}

asio::awaitable<void> list_connectors_task(std::shared_ptr<AppState> state) {
  (void)co_await list_connectors(std::move(state), false);
}

}  // namespace zelvo
