// The connectors listing: the line rule, and the cached runs of `claude mcp list`.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "claude/connectors.hpp"
#include "claude_fixture.hpp"

using namespace zelvo;
using namespace std::chrono_literals;

// Lines as Claude Code prints them, whatever the connector's transport.
TEST(ClaudeConnectors, LineRule) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      // connected: every target
      {"acme-wiki: python3 /opt/mcp/wiki.py --root /srv/wiki - \u2714 Connected", "acme-wiki"},
      {"docs: npx -y @acme/docs-mcp - \u2714 Connected", "docs"},
      {"notes: \"/opt/My Tools/notes\" --vault work - \u2714 Connected", "notes"},
      {"remote: https://host/mcp (HTTP) - \u2714 Connected", "remote"},
      {"events: https://host/sse (SSE) - \u2714 Connected", "events"},
      {"wiki: https://host/mcp - \u2714 Connected", "wiki"},
      {"fs: server - \u2714 Connected", "fs"},
      {"claude.ai Gmail: https://gmail.mcp.claude.com/mcp - \u2714 Connected", "claude.ai Gmail"},
      // a name the CLI accepts ends at the first ": ", whatever the target holds
      {"hdr: npx -y mcp-remote https://host/mcp --header X-Api-Key: abc123 - \u2714 Connected", "hdr"},
      {"A: B: C - Connected", "A"},
      // a hand-written name may hold ": "
      {"My wiki: notes: https://w/mcp - \u2714 Connected", "My wiki: notes"},
      {"my - wiki: npx wiki --x - \u2714 Connected", "my - wiki"},
      {" a : b c - Connected", " a "},  // names stand as they are
      // not connected
      {"tools: /path/to/server --flag - \u2718 Failed to connect \u2014 ENOENT: no such file", std::nullopt},
      {"web: http://127.0.0.1:9/mcp (HTTP) - \u2718 Failed to connect \u2014 ECONNREFUSED: refused", std::nullopt},
      {"wiki: https://host/mcp - \u2718 Failed to connect", std::nullopt},
      {"crm: https://crm.example/mcp (HTTP) - \u26a0 Needs authentication", std::nullopt},
      {"x: npx y --z - Disconnected", std::nullopt},
      {"x: y - Disconnected", std::nullopt},
      {"x: y z - connected", std::nullopt},
      {"cmd: run - - Not checked (folder not trusted; run `claude` here)", std::nullopt},
      // no connector
      {"Checking MCP server health\u2026", std::nullopt},
      {"No MCP servers configured. Use `claude mcp add` to add a server.", std::nullopt},
      {"", std::nullopt},
      {"x: y -Connected", std::nullopt},
      {"x: y", std::nullopt},
      {"a - Connected: b", std::nullopt},  // the status comes after the name
      {": npx - Connected", std::nullopt},
      {": npx run - Connected", std::nullopt},
  };
  for (const auto& [line, name] : cases) EXPECT_EQ(parse_mcp_list(line), name) << line;
}

TEST(ClaudeConnectors, OutputLines) {
  EXPECT_EQ(parse_mcp_output("Checking MCP server health\u2026\n\na: b - Connected\r\nc: d - Connected\na: b - Connected").names,
            (std::vector<std::string>{"a", "c", "a"}));
  EXPECT_EQ(parse_mcp_output("a: b - Connected\r").names, (std::vector<std::string>{"a"}));  // the CR stays in the status
  EXPECT_TRUE(parse_mcp_output("").names.empty());
}

// Connectors the CLI did not check because the folder is not trusted are counted, not listed.
TEST(ClaudeConnectors, NotTrustedCounted) {
  auto listing = parse_mcp_output(
      "Checking MCP server health\u2026\n\n"
      "acme-wiki: python3 /opt/mcp/wiki.py - - Not checked (folder not trusted; run `claude` here)\n"
      "remote: https://host/mcp (HTTP) - \u2714 Connected\n"
      "fs: fs-server - - Not checked (folder not trusted; run `claude` here)\n"
      "tools: /path/to/server --flag - \u2718 Failed to connect\n"
      "No MCP servers configured. Use `claude mcp add` to add a server.\n");
  EXPECT_EQ(listing.names, std::vector<std::string>{"remote"});
  EXPECT_EQ(listing.untrusted, 2u);
  EXPECT_EQ(parse_mcp_output("remote: https://host/mcp - \u2714 Connected\n").untrusted, 0u);
}

namespace {

// Runs `claude mcp list` through the fake login shell and the stand-in.
struct Listing : ::testing::Test {
  // First, so it is removed last: after the stand-in has stopped writing there.
  zelvo::testing::TempFolder folder{"zelvo-standin-"};
  std::filesystem::path dir = folder.path;
  zelvo::testing::AssistantFixture fx;
  std::optional<std::string> old_shell;

  Listing() {
    if (const char* s = std::getenv("SHELL")) old_shell = s;
    ::setenv("SHELL", (zelvo::testing::source_dir() / "tests/standin/login-shell").c_str(), 1);
    ::setenv("STANDIN_DIR", dir.c_str(), 1);
  }
  ~Listing() override {
    if (old_shell) ::setenv("SHELL", old_shell->c_str(), 1);
    else ::unsetenv("SHELL");
    ::unsetenv("STANDIN_DIR");
  }
  void script(const std::string& json_text) { std::ofstream(dir / "script.json") << json_text; }
  int runs() {
    std::ifstream log(dir / "log.jsonl");
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line.find("\"mcp-list\"") != std::string::npos;
    return n;
  }
  Result<std::vector<std::string>> list(bool fresh) {
    // On a strand, as every caller runs it: the run's read and its deadline share it.
    return boost::asio::co_spawn(boost::asio::make_strand(fx.runtime.executor()), list_connectors(fx.state, fresh),
                                 boost::asio::use_future)
        .get();
  }
};

// A process is gone, or a zombie waiting for whoever adopted it.
bool process_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  auto close = text.rfind(')');
  return !text.empty() && close != std::string::npos && text.substr(close + 2, 1) != "Z";
}

}  // namespace

TEST_F(Listing, CachedListFreshRunsAndFailures) {
  script(R"({"mcpList":{"stdout":"Checking MCP server health\u2026\n\nwiki: https://w/mcp - \u2714 Connected\nfs: npx x - \u2718 Failed to connect\n"}})");
  auto first = list(false);
  ASSERT_TRUE(first) << first.error().detail();
  EXPECT_EQ(*first, std::vector<std::string>{"wiki"});
  EXPECT_EQ(list(false).value(), std::vector<std::string>{"wiki"});
  EXPECT_EQ(runs(), 1);
  {  // in the workspace, where Claude Code runs, made for it when missing
    std::ifstream log(dir / "log.jsonl");
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(json::parse(line, nullptr, false).value("cwd", ""), fx.assistant->workspace.string());
  }

  script(R"({"mcpList":{"stdout":"","stderr":"  no account\n","code":1}})");
  auto failed = list(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "`claude mcp list` failed: no account");
  EXPECT_EQ(list(false).value(), std::vector<std::string>{"wiki"});  // the old list stays
  EXPECT_EQ(runs(), 2);

  script(R"({"mcpList":{"stdout":""}})");
  EXPECT_EQ(list(true).value(), std::vector<std::string>{});
  EXPECT_EQ(list(false).value(), std::vector<std::string>{});  // an empty list is a list
  EXPECT_EQ(runs(), 3);
}

TEST_F(Listing, TimeOutKillsTheWholeGroup) {
  script(R"({"mcpList":{"delayMs":30000}})");
  // The stand-in must have started (and logged its pid) before the limit: a loaded machine
  // may take longer than the shortest limit to start node, so the limit grows until it has.
  json entry;
  for (auto limit : {1500ms, 4000ms, 10000ms}) {
    fx.state->connectors.limit = limit;
    auto t0 = std::chrono::steady_clock::now();
    auto r = list(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "deadline has elapsed");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, limit + 3500ms);
    std::ifstream log(dir / "log.jsonl");
    std::string line;
    std::getline(log, line);
    entry = json::parse(line, nullptr, false);
    if (entry.is_object()) break;
  }
  // The stand-in (a grandchild, under the shell) is gone too.
  ASSERT_TRUE(entry.is_object()) << "the stand-in never started";
  auto pid = entry["pid"].get<int>();
  for (int i = 0; i < 50 && process_running(pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_running(pid));
}

TEST_F(Listing, AShellThatPrintsWithoutEndIsEndedPastTheCap) {
  // The default 60 s limit stays: the cap, not the deadline, must end the run.
  for (std::string stream : {"", "exec 1>&2\n"}) {
    auto shell = dir / "flooding-shell";
    std::ofstream(shell) << "#!/bin/sh\necho $$ > \"$STANDIN_DIR/shell.pid\"\n" << stream
                         << "while :; do echo 'printing without end'; done\n";
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    ::setenv("SHELL", shell.c_str(), 1);
    auto r = list(true);
    ASSERT_FALSE(r) << stream;
    EXPECT_EQ(r.error().message(), "the command printed more than 1 MiB, so it was ended") << stream;
    int pid = 0;
    std::ifstream(dir / "shell.pid") >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(process_running(pid)) << stream;
  }
}

TEST_F(Listing, AShellThatCannotStartGivesTheSystemsText) {
  ::setenv("SHELL", "/no/such/shell", 1);
  auto r = list(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No such file or directory");
}
