// The audio side: the caption language and its list (audio.json), the status shown as the
// "audio" event, the audio helper's input and process, and the page's audio commands.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/async_mutex.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

namespace zelvo {

struct AppState;
class CommandTable;

// The twelve locale codes the audio helper transcribes, in the page's order.
const std::vector<std::string>& supported_languages();
bool is_supported_language(std::string_view code);

struct AudioSettings {
  std::string language = "en-US";             // always a supported code
  std::vector<std::string> languages{"en-US"};  // supported, no duplicates, holds language
  bool operator==(const AudioSettings&) const = default;
};

struct AudioStatus {
  std::string mode = "extension";  // the caption source
  std::string state = "starting";  // "starting", "ready", "downloading", "failed"
  std::string locale;              // what the helper said it listens in
  std::string language;
  std::vector<std::string> languages;
  std::string mic = "undetermined";
  std::string capture = "unknown";
  std::string detail;  // the helper's latest error
};

// The supervisor's restart rule and the grace a helper gets at exit.
struct AudioTimings {
  std::chrono::milliseconds restart_step{2000};  // the wait before restart n is n times this
  std::chrono::seconds long_run{30};             // a run this long resets the failure count
  int exit_checks = 20;                          // after SIGTERM at exit, then SIGKILL
  std::chrono::milliseconds exit_check_interval{100};
  std::chrono::milliseconds write_limit{5000};   // how long a line may wait for room in the input
};

struct HelperInput;  // the running helper's standard input (audio/helper.cpp)

struct AudioState {
  AudioState(std::filesystem::path data_dir, AudioSettings settings);

  const std::filesystem::path data_dir;  // where audio.json lives
  Guarded<AudioSettings> settings;
  Guarded<AudioStatus> status;
  // One language change at a time, so the settings, audio.json, the status and the event
  // always tell the same language, whatever order two quick changes run in.
  AsyncMutex language_change;
  AsyncMutex input_lock;               // guards input; held across a write, so lines stay whole
  std::shared_ptr<HelperInput> input;  // none while no helper runs
  // The types of the lines waiting for the input's lock: one of each at most.
  Guarded<std::set<std::string>> waiting_lines;
  // The running helper; it is reaped only under this lock, so a signal sent under it never
  // reaches a process id that has been reused.
  Guarded<std::optional<Child>> process;
  std::atomic<bool> stopping{false};
  std::atomic<bool> permissions_asked{false};
  AudioTimings timings;
};

// audio.json's rules: supported codes only, no duplicates, the language always in the list.
AudioSettings audio_settings_from_value(const json& value);
// audio.json in the folder, or the defaults when it is missing, unreadable or not JSON.
AudioSettings read_audio_settings(const std::filesystem::path& data_dir);
// Replaces audio.json off the caller's thread and resumes with the write's result, once over.
boost::asio::awaitable<Result<>> save_audio_settings(AudioSettings settings, std::filesystem::path data_dir);

std::shared_ptr<AudioState> make_audio_state(const std::filesystem::path& data_dir);

json audio_status_event(AudioState& audio);
void publish_audio_status(AppState& state);
// The caption source's mode as the status says it now.
std::string audio_mode(AudioState& audio);

// The page's audio commands.
boost::asio::awaitable<void> select_language(std::shared_ptr<AppState> state, std::string code);
boost::asio::awaitable<void> apply_language(std::shared_ptr<AppState> state, json value);
void restart_audio(const std::shared_ptr<AppState>& state);
boost::asio::awaitable<void> request_permissions(std::shared_ptr<AppState> state);
boost::asio::awaitable<void> check_permissions(std::shared_ptr<AppState> state);

// "language", "languages", "restart-audio", "request-permissions", "check-permissions".
void register_audio_commands(CommandTable& commands);

}  // namespace zelvo
