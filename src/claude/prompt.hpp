// The launch's texts: the system prompt, the tool policy, the `claude` command line, and the
// login shell and environment of every child that runs through it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "util/process.hpp"

namespace zelvo {

inline constexpr std::string_view PUBLIC_PAGES_PARAGRAPH =
    "Public pages (docs, blog posts, announcements, changelogs) give the links the user can share: search them with WebSearch/WebFetch unless the question is clearly internal-only (e.g. a customer's own account or an internal process).";
inline constexpr std::string_view WARMUP_PROMPT =
    "Warm-up before the call: load SendMessage, WebSearch and the knowledge-source tools you will use (ToolSearch), run one quick search in each configured source and one WebSearch, then reply {\"skip\":true}.";
inline constexpr std::string_view CLAUDE_SETTINGS_ARG = R"({"spinnerTipsEnabled":false})";
inline constexpr std::string_view DISALLOWED_TOOLS = "Bash,Edit,Write,NotebookEdit,Read,Grep,Glob";

// The text of assistant-prompt.md.
std::string compose_prompt(const AssistantConfig& config);
// The registrable domains of the docs sites, first occurrence kept.
std::vector<std::string> site_domains(const std::vector<std::string>& sites);
// The base tools, then seven per connector.
std::vector<std::string> allowed_tools(const std::vector<std::string>& connectors);
// What the login shell runs after -c.
std::string claude_command_text(const AssistantConfig& config, std::string_view session_id,
                                const std::string& prompt_path);
// The log line's summary of the settings.
std::string config_summary(const AssistantConfig& config);

// $SHELL when set, valid UTF-8 and not empty; else /bin/zsh when it exists, else the
// user's shell from the password database, else /bin/sh.
std::string user_shell();
// CLAUDECODE, CLAUDE_PID, CLAUDE_EFFORT and CLAUDE_CODE_*: never passed to a child.
bool is_claude_env_var(std::string_view name);
// The environment without the Claude Code variables.
std::vector<std::string> child_environment(const std::vector<std::string>& base);
// The terminal's environment: the above plus TERM, COLORTERM and LANG when it has none.
std::vector<std::string> terminal_environment(const std::vector<std::string>& base);
// The login shell running `command` (-l -i -c).
ChildSpec login_shell_command(std::string command, std::vector<std::string> env);

}  // namespace zelvo
