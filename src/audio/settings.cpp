// The audio side's settings, status and page commands.
#include "audio/settings.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>

#include "app.hpp"
#include "audio/helper.hpp"
#include "save_report.hpp"
#include "util/files.hpp"
#include "util/task.hpp"

namespace zelvo {

namespace asio = boost::asio;

// Keeps the caption language and its list in three places that must agree: audio.json, the
// in-memory settings and the status that pages receive as one event. The file and a page's list
// both pass through audio_settings_from_value, which drops what is unsupported. A change is
// written to disk first and reaches the settings and the status only when the write succeeded,
// under the language_change lock from the first read to the published event. Commands that may
// wait for the helper's input run as tasks of their own.
const std::vector<std::string>& supported_languages() {
  static const std::vector<std::string> codes = {"en-US", "en-GB", "pt-BR", "pt-PT", "es-ES", "es-MX",
                                                 "fr-FR", "de-DE", "it-IT", "ja-JP", "ko-KR", "zh-CN"};
  return codes;
}

bool is_supported_language(std::string_view code) {
  const auto& codes = supported_languages();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

namespace {

bool contains(const std::vector<std::string>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

}  // namespace

// The status starts with the loaded languages, so an event published before any change already
// shows them.
AudioState::AudioState(std::filesystem::path data_dir, AudioSettings initial)
    : data_dir(std::move(data_dir)), settings(initial) {
  status.with([&](AudioStatus& s) {
    s.language = initial.language;
    s.languages = initial.languages;
  });
}

// Builds settings that hold the list's rules whatever the input. For example, language "fr-FR"
// with the list ["de-DE", "xx", "de-DE"] gives ["fr-FR", "de-DE"]: the unknown code and the repeat
// are dropped and the missing language goes in front.
AudioSettings audio_settings_from_value(const json& value) {
  AudioSettings settings;
  // The default list holds en-US, which would otherwise end up in the result even when the input
  // leaves it out.
  settings.languages.clear();
  if (auto list = value_field(value, "languages"); list.is_array()) {
    for (const auto& item : list) {
      if (!item.is_string()) continue;
      const auto& code = item.get_ref<const std::string&>();
      if (is_supported_language(code) && !contains(settings.languages, code)) settings.languages.push_back(code);
    }
  }
  // An unsupported code leaves the default en-US in place.
  if (auto code = string_field(value, "language"); is_supported_language(code)) settings.language = code;
  if (!contains(settings.languages, settings.language))
    settings.languages.insert(settings.languages.begin(), settings.language);
  return settings;
}

AudioSettings read_audio_settings(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / "audio.json");
  // A null value has no usable field, so it yields the defaults.
  if (!text) return audio_settings_from_value(nullptr);
  auto value = parse_json(*text);
  return audio_settings_from_value(value ? *value : json(nullptr));
}

asio::awaitable<Result<>> save_audio_settings(AudioSettings settings, std::filesystem::path data_dir) {
  // The ordered type keeps the keys in the order they are set here.
  ordered_json file;
  file["language"] = settings.language;
  file["languages"] = settings.languages;
  co_return co_await save_state_file_reported(data_dir / "audio.json", dump_pretty(file) + "\n");
}

namespace {

// A change of the settings is kept, and shown, only once audio.json holds it; otherwise the
// pages are shown the settings as they were and told why.
asio::awaitable<bool> save_language_change(AppState& state, const AudioSettings& next) {
  auto& audio = *state.audio;
  auto written = co_await save_audio_settings(next, audio.data_dir);
  if (saved_or_reported(state.hub, audio.data_dir / "audio.json", written, "The languages stay as they were.")) {
    audio.settings.with([&](AudioSettings& s) { s = next; });
    audio.status.with([&](AudioStatus& s) {
      s.language = next.language;
      s.languages = next.languages;
    });
  }
  // Published after a failed write too, so a page that already shows the new choice goes back to
  // the one in force.
  publish_audio_status(state);
  co_return bool(written);
}

}  // namespace

std::shared_ptr<AudioState> make_audio_state(const std::filesystem::path& data_dir) {
  return std::make_shared<AudioState>(data_dir, read_audio_settings(data_dir));
}

// Built in one locked look at the status, so the event never mixes fields from before and after a
// change.
json audio_status_event(AudioState& audio) {
  return audio.status.with([](const AudioStatus& s) {
    return json{{"type", "audio"},      {"mode", s.mode}, {"state", s.state},
                {"locale", s.locale},   {"language", s.language}, {"languages", s.languages},
                {"mic", s.mic},         {"capture", s.capture}, {"detail", s.detail}};
  });
}

void publish_audio_status(AppState& state) { state.hub.publish(audio_status_event(*state.audio)); }

std::string audio_mode(AudioState& audio) {
  return audio.status.with([](const AudioStatus& s) { return s.mode; });
}

asio::awaitable<void> select_language(std::shared_ptr<AppState> state, std::string code) {
  if (!is_supported_language(code)) co_return;
  auto audio = state->audio;
  {
    // The lock ends with this block, before the helper is told, so a helper that is slow to read
    // cannot hold up the next change.
    auto one_change = co_await audio->language_change.lock();
    auto next = audio->settings.copy();
    next.language = code;
    if (!contains(next.languages, code)) next.languages.push_back(code);
    // The change lock keeps the saves, the settings and the events in one order.
    if (!co_await save_language_change(*state, next)) co_return;
  }
  // Reached only when the change was saved, so the helper does not switch to a language the
  // settings refused.
  co_await send_locale_to_helper(audio);
}

asio::awaitable<void> apply_language(std::shared_ptr<AppState> state, json value) {
  auto audio = state->audio;
  auto one_change = co_await audio->language_change.lock();
  // The page sends only the list; the language in force is kept. With de-DE in force, the list
  // ["en-US"] becomes ["de-DE", "en-US"], and the helper needs no message because its language is
  // the same.
  auto language = audio->settings.with([](AudioSettings& s) { return s.language; });
  auto next = audio_settings_from_value({{"language", language}, {"languages", std::move(value)}});
  co_await save_language_change(*state, next);
}

void restart_audio(const std::shared_ptr<AppState>& state) {
  // The test and the change to "starting" share one locked section, so of two quick restarts only
  // one finds "failed" and starts a supervisor.
  bool was_failed = state->audio->status.with([](AudioStatus& s) {
    if (s.state != "failed") return false;
    s.state = "starting";
    s.detail.clear();
    return true;
  });
  if (!was_failed) return;
  publish_audio_status(*state);
  spawn_audio_helper_supervisor(state);
}

asio::awaitable<void> request_permissions(std::shared_ptr<AppState> state) {
  // Kept for good: every helper started later is asked too.
  state->audio->permissions_asked.store(true);
  json request{{"type", "permissions"}};
  co_await write_to_helper(std::move(request), state->audio);
}

asio::awaitable<void> check_permissions(std::shared_ptr<AppState> state) {
  if (!state->audio->permissions_asked.load()) co_return;
  json check{{"type", "check"}};
  co_await write_to_helper(std::move(check), state->audio);
}

void register_audio_commands(CommandTable& commands) {
  commands.add("language", [](std::shared_ptr<AppState> state, const json& command) -> asio::awaitable<void> {
    // The code is passed by value, so the task does not depend on the command, which may be gone
    // when it runs.
    spawn_task(state->executor(), "language", select_language(state, string_field(command, "language")));
    co_return;
  });
  commands.add("languages", [](std::shared_ptr<AppState> state, const json& command) -> asio::awaitable<void> {
    // Awaited rather than spawned: this command ends once the save is over and the status is
    // published.
    json languages = value_field(command, "languages");
    co_await apply_language(state, std::move(languages));
  });
  commands.add("restart-audio", [](std::shared_ptr<AppState> state, const json&) -> asio::awaitable<void> {
    restart_audio(state);
    co_return;
  });
  commands.add("request-permissions", [](std::shared_ptr<AppState> state, const json&) -> asio::awaitable<void> {
    spawn_task(state->executor(), "request-permissions", request_permissions(state));
    co_return;
  });
  commands.add("check-permissions", [](std::shared_ptr<AppState> state, const json&) -> asio::awaitable<void> {
    spawn_task(state->executor(), "check-permissions", check_permissions(state));
    co_return;
  });
}

}  // namespace zelvo
