// The launch's texts: the system prompt, tool policy, command line, shell and environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "claude/prompt.hpp"
#include "util/text.hpp"

using namespace zelvo;

namespace {

// Compares what the functions build from an AssistantConfig with literals written out here, so
// even a changed space in the prompt or the command shows up as a failure. lines_of splits the
// prompt so that single lines can be checked by index, and the same settings then turn up in the
// tool list, the quoted command and the log summary. The environment functions get their variables
// as a list. The login shell test instead changes the process's own SHELL, under an EnvGuard that
// puts the old value back.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    // The last piece has no newline after it, so it is added before the return: "a\n" gives "a"
    // and "", and an empty text gives one empty line.
    out.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// Restores an environment variable when the test ends.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  explicit EnvGuard(std::string n) : name(std::move(n)) {
    // getenv gives null for an unset variable, so old stays empty and the destructor unsets the
    // name instead of leaving it set to "". The value is copied because a later setenv may
    // invalidate the pointer.
    if (const char* v = std::getenv(name.c_str())) old = v;
  }
  ~EnvGuard() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

}  // namespace

TEST(ClaudePrompt, PlainSettingsGiveThirtyThreeLinesAndThePublicPagesParagraphAlone) {
  AssistantConfig config;
  auto text = compose_prompt(config);
  auto lines = lines_of(text);
  // An assertion that ends the test, because the indexes below would run past the end of a shorter
  // list.
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(lines[0], "You are a live call assistant. ");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[18], "");
  // The expected line is built from the constant itself and so follows a change to it. The sizes
  // checked further down, in bytes, pin the two constants separately.
  EXPECT_EQ(lines[9], "   the question (e.g. two WebSearch and one connector search, or just two calls). " +
                          std::string(PUBLIC_PAGES_PARAGRAPH));
  EXPECT_EQ(lines[32], "text meant for the customer, such as a follow-up email.");
  EXPECT_EQ(PUBLIC_PAGES_PARAGRAPH.size(), 230u);
  EXPECT_EQ(WARMUP_PROMPT.size(), 202u);
}

TEST(ClaudePrompt, ContextSitesAndConnectorsFillLinesOneAndTen) {
  AssistantConfig config;
  config.context = "I sell widgets.\nAt Acme.";
  config.docsSites = {"docs.example.com", "blog.example.com", "help.example.co.uk"};
  config.connectors = {"Team Wiki", "tickets"};
  auto text = compose_prompt(config);
  EXPECT_TRUE(text.starts_with("You are a live call assistant. I sell widgets.\nAt Acme.\nA helper app"));
  auto tenth = lines_of(text)[10];  // the context added a line
  // docs and blog both reduce to example.com, which is listed once, while the sites to prefer keep
  // all three names in their given order.
  EXPECT_TRUE(tenth.ends_with(std::string(PUBLIC_PAGES_PARAGRAPH) +
                              " Public sites to prefer: docs.example.com, blog.example.com, help.example.co.uk; set "
                              "WebSearch's allowed_domains to example.com, example.co.uk so blog posts are included. "
                              "Internal knowledge sources: Team Wiki, tickets. Link their relevant pages too, marked "
                              "internal: the user reads them before answering but never shares them."))
      << tenth;
}

// The cases fit a rule of keeping the last two labels, or three when a short label stands before a
// two-letter ending. help.example.co.uk gives example.co.uk because "co" is short. A single label
// stays whole, and a domain reached from two sites is listed once.
TEST(ClaudePrompt, SiteDomains) {
  struct Case {
    std::vector<std::string> sites;
    std::vector<std::string> domains;
  };
  const std::vector<Case> cases = {
      {{"docs.example.com", "blog.example.com", "help.example.co.uk"}, {"example.com", "example.co.uk"}},
      {{"example.com"}, {"example.com"}},
      {{"localhost"}, {"localhost"}},
      {{"a.b.example.info.uk"}, {"info.uk"}},  // "info" is not shorter than 4
      {{"x.longer.co.uk"}, {"longer.co.uk"}},
      {{"docs.example.com."}, {"com."}},          // the empty last label counts
      {{"a.example.com", "b.example.com"}, {"example.com"}},
  };
  // The first site names the failing case, so a case needs at least one site.
  for (const auto& c : cases) EXPECT_EQ(site_domains(c.sites), c.domains) << c.sites[0];
}

TEST(ClaudePrompt, ToolPolicy) {
  auto tools = allowed_tools({"Team Wiki", "jira"});
  // Four tools are there without any connector, and each connector adds seven: 4 + 2 * 7 = 18.
  // Team Wiki therefore fills indexes 4 to 10 and jira starts at 11.
  ASSERT_EQ(tools.size(), 18u);
  EXPECT_EQ(tools[0], "SendMessage");
  EXPECT_EQ(tools[3], "WebFetch");
  EXPECT_EQ(tools[4], "mcp__Team_Wiki__search*");
  EXPECT_EQ(tools[10], "mcp__Team_Wiki__download*");
  EXPECT_EQ(tools[11], "mcp__jira__search*");
  // One "_" per character, whatever its length in bytes.
  EXPECT_EQ(allowed_tools({"w\xC3\xBCki.v2-x"})[4], "mcp__w_ki_v2-x__search*");
}

TEST(ClaudePrompt, CommandTextQuotesThePathAndTheLists) {
  AssistantConfig config;
  auto text = claude_command_text(config, "0b6f3c2e-5d1a-4c8e-9f27-3a4b5c6d7e8f",
                                  "/Users/me/Library/Application Support/com.zelvo.desktop/workspace/assistant-prompt.md");
  // exec makes claude replace the shell that runs this text, so it keeps that shell's process id.
  // The path has a space and would fall apart into two arguments without its quotes. With no
  // connectors set, the allowed list is just the four basic tools.
  EXPECT_EQ(text,
            "exec claude --name zelvo --session-id 0b6f3c2e-5d1a-4c8e-9f27-3a4b5c6d7e8f --model sonnet --effort low "
            "--append-system-prompt-file '/Users/me/Library/Application Support/com.zelvo.desktop/workspace/"
            "assistant-prompt.md' --settings '{\"spinnerTipsEnabled\":false}' --disallowedTools "
            "'Bash,Edit,Write,NotebookEdit,Read,Grep,Glob' --allowedTools 'SendMessage,ToolSearch,WebSearch,WebFetch'");
  auto quoted = claude_command_text(config, "id", "/tmp/it's/p.md");
  EXPECT_NE(quoted.find("--append-system-prompt-file '/tmp/it'\\''s/p.md' "), std::string::npos);
}

// Inside single quotes the shell expands neither $ nor backticks. A single quote can't be escaped
// there, so each one closes the quoting, adds \' and opens it again. An empty text must still give
// '' or the argument would vanish from the command.
TEST(ClaudePrompt, ShellQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"}, {"abc", "'abc'"}, {"it's", "'it'\\''s'"}, {"''", "''\\'''\\'''"}, {"$(rm -rf /) `x`", "'$(rm -rf /) `x`'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell_quote(in), out) << in;
}

TEST(ClaudePrompt, SummaryForTheLogLine) {
  AssistantConfig config;
  EXPECT_EQ(config_summary(config),
            "context: (none) | connectors: (none, web search only) | docs sites: (none) | model: sonnet, effort low");
  config.context = "ctx";
  config.connectors = {"a", "b"};
  config.docsSites = {"x.com"};
  config.model = "opus";
  config.effort = "high";
  EXPECT_EQ(config_summary(config), "context: ctx | connectors: a, b | docs sites: x.com | model: opus, effort high");
}

TEST(ClaudePrompt, ClaudeVariablesAreKeptFromChildren) {
  // Matching is by exact name or by the prefix CLAUDE_CODE_, and case counts: the bare prefix is
  // removed, while CLAUDE_CODE without the last underscore stays.
  const std::vector<std::pair<std::string, bool>> names = {
      {"CLAUDECODE", true},   {"CLAUDE_PID", true},  {"CLAUDE_EFFORT", true}, {"CLAUDE_CODE_X", true},
      {"CLAUDE_CODE_", true}, {"CLAUDE_X", false},   {"CLAUDECODE2", false},  {"XCLAUDECODE", false},
      {"claudecode", false},  {"CLAUDE_CODE", false}, {"PATH", false},
  };
  for (const auto& [name, removed] : names) EXPECT_EQ(is_claude_env_var(name), removed) << name;

  auto env = terminal_environment({"CLAUDECODE=1", "CLAUDE_CODE_X=1", "CLAUDE_X=1", "TERM=dumb", "PATH=/bin"});
  // Kept variables stay in their order and the terminal's own follow. The given TERM=dumb is
  // dropped, not left beside the new one, so the name occurs once.
  EXPECT_EQ(env, (std::vector<std::string>{"CLAUDE_X=1", "PATH=/bin", "TERM=xterm-256color", "COLORTERM=truecolor",
                                           "LANG=en_US.UTF-8"}));
  auto with_lang = terminal_environment({"LANG=de_DE.UTF-8"});
  EXPECT_EQ(with_lang, (std::vector<std::string>{"LANG=de_DE.UTF-8", "TERM=xterm-256color", "COLORTERM=truecolor"}));
  // The byte FF is never valid UTF-8, so this LANG is replaced by the default, unlike the German
  // one above.
  auto bad_lang = terminal_environment({"LANG=\xFF"});
  EXPECT_EQ(bad_lang.back(), "LANG=en_US.UTF-8");
  // Children without a terminal get only the filtering: no TERM, COLORTERM or LANG is added.
  EXPECT_EQ(child_environment({"CLAUDE_PID=3", "HOME=/h"}), std::vector<std::string>{"HOME=/h"});
}

TEST(ClaudePrompt, LoginShell) {
  // Must come before the first setenv, since the guard saves the value it finds when it is built.
  EnvGuard guard("SHELL");
  ::setenv("SHELL", "/usr/bin/fish", 1);
  EXPECT_EQ(user_shell(), "/usr/bin/fish");
  auto spec = login_shell_command("claude mcp list", {});
  EXPECT_EQ(spec.program, "/usr/bin/fish");
  // -l and -i make it a login and interactive shell, which reads the user's start-up files, where
  // PATH is often set.
  EXPECT_EQ(spec.args, (std::vector<std::string>{"-l", "-i", "-c", "claude mcp list"}));
  // Unset, empty or not text: /bin/zsh when present, else the password database, else /bin/sh.
  for (const char* value : {static_cast<const char*>(nullptr), "", "\xFF"}) {
    if (value) ::setenv("SHELL", value, 1);
    else ::unsetenv("SHELL");
    auto shell = user_shell();
    if (std::filesystem::exists("/bin/zsh")) EXPECT_EQ(shell, "/bin/zsh");
    else EXPECT_TRUE(shell.starts_with("/")) << shell;
    EXPECT_NE(shell, "\xFF");
  }
}
