// The user's assistant settings: the record, its normalisation and config.json.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace zelvo {

inline constexpr std::array<std::string_view, 3> MODELS = {"sonnet", "haiku", "opus"};
inline constexpr std::array<std::string_view, 3> EFFORTS = {"low", "medium", "high"};
inline constexpr std::size_t kAfterCallPromptLimit = 2000;
// The most connectors and documentation sites kept; no user picks anywhere near this many.
inline constexpr std::size_t kSettingsListLimit = 1000;
// The longest connector or documentation-site name a save accepts, in characters.
inline constexpr std::size_t kSettingsNameLimit = 200;
inline constexpr std::string_view DEFAULT_AFTER_CALL_PROMPT =
    "The call just ended. Draft a short follow-up email to the customer: thank them for their "
    "time, recap what we discussed, list the follow-up items (who does what, and by when if it "
    "came up), and include the doc links you shared during the call. Keep the email short "
    "(bullet points only), friendly and concise, ready to copy into my email.";

struct AssistantConfig {
  std::string context;
  std::vector<std::string> connectors;
  std::vector<std::string> docsSites;
  std::string model = "sonnet";
  std::string effort = "low";
  bool afterCallEnabled = true;
  std::string afterCallPrompt{DEFAULT_AFTER_CALL_PROMPT};

  bool operator==(const AssistantConfig&) const = default;
};

// Every settings value passes through here; it never fails.
AssistantConfig config_from_value(const json& value);
std::vector<std::string> string_list(const json& value);
std::string pick_allowed(const json& value, std::span<const std::string_view> allowed,
                         std::string_view fallback);

// Why a save refuses these settings (a name longer than kSettingsNameLimit, a control character
// other than tab and line feed in a text), naming the field; none when it may.
std::optional<std::string> settings_refusal(const AssistantConfig& config);

// The record with its keys in field order (config.json and the settings API).
ordered_json config_to_json(const AssistantConfig& config);
// The exact bytes of config.json.
std::string config_file_text(const AssistantConfig& config);

std::filesystem::path config_path(const std::filesystem::path& data_dir);
// Absent when the file is missing, unreadable, not UTF-8 or not JSON.
std::optional<AssistantConfig> read_config_file(const std::filesystem::path& data_dir);
// Creates the data folder if needed and replaces config.json atomically.
Result<> write_config_file(const std::filesystem::path& data_dir, const AssistantConfig& config);

}  // namespace zelvo
