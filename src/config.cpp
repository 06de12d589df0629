// The user's assistant settings.
#include "config.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zelvo {

namespace {

std::string docs_host(std::string_view entry) {
  if (entry.starts_with("https://"))
    entry.remove_prefix(8);
  else if (entry.starts_with("http://"))
    entry.remove_prefix(7);
  entry = entry.substr(0, entry.find('/'));
  // Trimmed again so that reading a saved file back never changes it.
  return trim_space(entry);
}

// The string elements of an array, each normalised, empty results and repeats dropped, at
// most kSettingsListLimit of them; one pass, so a huge list costs no more than reading it.
template <class Normalise>
std::vector<std::string> unique_strings(const json& value, Normalise normalise) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  std::unordered_set<std::string> seen;
  for (const auto& element : value) {
    if (out.size() == kSettingsListLimit) break;
    if (!element.is_string()) continue;
    std::string item = normalise(element.get_ref<const std::string&>());
    if (item.empty() || !seen.insert(item).second) continue;
    out.push_back(std::move(item));
  }
  return out;
}

// The control character other than tab and line feed (C0, DEL or C1) that starts at text[i]:
// its code and its length in bytes, or none. Such a character would reach the prompt file and
// the terminal, where it is a keystroke.
std::optional<std::pair<char32_t, std::size_t>> control_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return std::pair<char32_t, std::size_t>(c, 1);
  if (c == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return std::pair<char32_t, std::size_t>(next, 2);
  }
  return std::nullopt;
}

std::optional<char32_t> first_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (auto control = control_at(text, i)) return control->first;
  return std::nullopt;
}

// The text without the control characters a save refuses; true when there were any.
bool drop_controls(std::string& text) {
  std::string kept;
  bool dropped = false;
  for (std::size_t i = 0; i < text.size();) {
    if (auto control = control_at(text, i)) {
      i += control->second;
      dropped = true;
    } else {
      kept += text[i++];
    }
  }
  if (dropped) text = std::move(kept);
  return dropped;
}

bool drop_controls(std::vector<std::string>& texts) {
  bool dropped = false;
  for (auto& text : texts) dropped = drop_controls(text) || dropped;
  return dropped;
}

// What a save refuses, applied to a file an earlier version saved: each text keeps what is left
// of it, normalised again (a name left empty or repeated goes, an empty prompt is the default).
AssistantConfig without_controls(AssistantConfig config) {
  bool dropped = false;
  auto field = [&](std::string_view name, bool had) {
    if (!had) return;
    log_line(fmt::format("config.json: control characters left out of {}", name));
    dropped = true;
  };
  field("the context", drop_controls(config.context));
  field("the connector names", drop_controls(config.connectors));
  field("the documentation sites", drop_controls(config.docsSites));
  field("the after-call prompt", drop_controls(config.afterCallPrompt));
  if (!dropped) return config;
  return config_from_value(json(config_to_json(config)));
}

}  // namespace

std::vector<std::string> string_list(const json& value) {
  return unique_strings(value, [](std::string_view s) { return trim_space(s); });
}

std::string pick_allowed(const json& value, std::span<const std::string_view> allowed,
                         std::string_view fallback) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (std::find(allowed.begin(), allowed.end(), s) != allowed.end()) return s;
  }
  return std::string(fallback);
}

AssistantConfig config_from_value(const json& value) {
  auto field = [&](std::string_view key) { return value_field(value, key); };
  AssistantConfig c;
  if (auto v = field("context"); v.is_string()) c.context = trim_space(v.get<std::string>());
  c.connectors = string_list(field("connectors"));
  c.docsSites = unique_strings(field("docsSites"), [](std::string_view s) { return docs_host(trim_space(s)); });
  c.model = pick_allowed(field("model"), MODELS, "sonnet");
  c.effort = pick_allowed(field("effort"), EFFORTS, "low");
  if (auto v = field("afterCallEnabled"); v.is_boolean()) c.afterCallEnabled = v.get<bool>();
  std::string prompt;
  if (auto v = field("afterCallPrompt"); v.is_string()) {
    // Cutting can leave a blank at the end; trimming after the cut keeps the file stable.
    prompt = trim_space(take_chars(collapse_space(v.get<std::string>()), kAfterCallPromptLimit));
  }
  c.afterCallPrompt = prompt.empty() ? std::string(DEFAULT_AFTER_CALL_PROMPT) : prompt;
  return c;
}

std::optional<std::string> settings_refusal(const AssistantConfig& config) {
  auto too_long = [](const std::vector<std::string>& names) -> const std::string* {
    for (const auto& name : names)
      if (char_count(name) > kSettingsNameLimit) return &name;
    return nullptr;
  };
  const auto limit = std::to_string(kSettingsNameLimit);
  if (auto* name = too_long(config.connectors))
    return "a connector name is longer than " + limit + " characters: " + cut_text(*name, 40);
  if (auto* name = too_long(config.docsSites))
    return "a documentation site is longer than " + limit + " characters: " + cut_text(*name, 40);
  auto control = [](std::string_view field, std::string_view text) -> std::optional<std::string> {
    auto c = first_control(text);
    if (!c) return std::nullopt;
    return fmt::format("{} holds a control character (U+{:04X}); only tab and line feed may be used", field,
                       static_cast<unsigned>(*c));
  };
  if (auto problem = control("the context", config.context)) return problem;
  for (const auto& name : config.connectors)
    if (auto problem = control("a connector name", name)) return problem;
  for (const auto& site : config.docsSites)
    if (auto problem = control("a documentation site", site)) return problem;
  return control("the after-call prompt", config.afterCallPrompt);
}

ordered_json config_to_json(const AssistantConfig& c) {
  ordered_json j = ordered_json::object();
  j["context"] = c.context;
  j["connectors"] = c.connectors;
  j["docsSites"] = c.docsSites;
  j["model"] = c.model;
  j["effort"] = c.effort;
  j["afterCallEnabled"] = c.afterCallEnabled;
  j["afterCallPrompt"] = c.afterCallPrompt;
  return j;
}

std::string config_file_text(const AssistantConfig& config) {
  return dump_pretty(config_to_json(config)) + "\n";
}

std::filesystem::path config_path(const std::filesystem::path& data_dir) {
  return data_dir / "config.json";
}

std::optional<AssistantConfig> read_config_file(const std::filesystem::path& data_dir) {
  auto text = read_file(config_path(data_dir));
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value) return std::nullopt;
  return without_controls(config_from_value(*value));
}

Result<> write_config_file(const std::filesystem::path& data_dir, const AssistantConfig& config) {
  if (auto made = create_folders(data_dir); !made) return made;
  return write_file_atomic(config_path(data_dir), config_file_text(config));
}

}  // namespace zelvo
