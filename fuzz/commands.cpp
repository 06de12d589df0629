// /ui frames through the application's own command table, up to eight per input (split at
// NUL bytes, which no JSON text holds): each command's effects follow the fields it was sent,
// and a frame that names no command changes nothing.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app_harness.hpp"
#include "audio/settings.hpp"
#include "update/state.hpp"

namespace {

using zelvo::json;

// Runs the frames of one input in turn against one application state and compares a snapshot from
// before each frame with one from after it. check_frame first applies the rules that hold whatever
// the command is, then those of the command named. What it expects comes from its own parse of the
// frame, and what happened comes from the snapshots, the published events and the recorded service
// calls. State carries over from frame to frame and is reset only between inputs, so a later frame
// meets what earlier ones left.
struct Snapshot {
  zelvo::AudioSettings audio;
  zelvo::Prefs prefs;
  bool pinned = false;
  bool permissions_asked = false;
  std::optional<std::string> audio_file, update_file, ui_file;
  std::size_t links = 0, panes = 0, pages = 0;
};

// The values are copies, so a later command can't alter an earlier snapshot. The braces fill
// Snapshot in declaration order, so a new field needs the same place in both. A file that can't be
// read is nullopt, which makes creating one count as a change.
Snapshot take(fuzzing::App& app) {
  auto& s = *app.state;
  return {s.audio->settings.copy(),
          s.update->prefs.copy(),
          s.pinned.load(),
          s.audio->permissions_asked.load(),
          app.file("audio.json"),
          app.file("update.json"),
          app.file("ui-state.json"),
          app.services->links.size(),
          app.services->panes.size(),
          app.services->extension_pages.size()};
}

// Takes the last match because one command may publish several events of a type, and the last
// tells the final state. The pointer leads into the vector, so it is good only while that vector
// lives unchanged; null means no such event.
const json* last_of_type(const std::vector<json>& events, std::string_view type) {
  const json* found = nullptr;
  for (const auto& e : events)
    if (e.value("type", "") == type) found = &e;
  return found;
}

bool contains(const std::vector<std::string>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

// What audio.json and the status tell must be the settings in memory.
void check_audio(fuzzing::App& app, const zelvo::AudioSettings& settings) {
  FUZZ_CHECK(zelvo::is_supported_language(settings.language));
  FUZZ_CHECK(contains(settings.languages, settings.language));
  for (std::size_t i = 0; i < settings.languages.size(); ++i) {
    FUZZ_CHECK(zelvo::is_supported_language(settings.languages[i]));
    FUZZ_CHECK(std::count(settings.languages.begin(), settings.languages.end(), settings.languages[i]) == 1);
  }
  // This read relies on settle_all having flushed the saves; an earlier one could still find the
  // old file.
  FUZZ_CHECK(zelvo::read_audio_settings(app.data_dir()) == settings);
}

void check_frame(fuzzing::App& app, std::string_view frame) {
  auto& state = *app.state;
  const Snapshot before = take(app);
  auto run = state.commands.dispatch(app.state, frame);
  boost::asio::co_spawn(app.runtime().executor(), std::move(run), boost::asio::detached);
  // The spawned command makes progress only when the loop is run. Settling first lets its saves
  // and main-thread work finish, so that the events and the second snapshot show the whole effect.
  app.settle_all();
  const auto events = app.drain_events();
  const Snapshot after = take(app);
  FUZZ_CHECK(!app.shell.exit_code.has_value());

  // The type stays empty for text that is no JSON, is no object or has no string "type", so such a
  // frame is held to all the "no other command" rules below.
  auto command = zelvo::parse_json(frame);
  std::string type;
  if (command && command->is_object() && command->contains("type") && (*command)["type"].is_string())
    type = (*command)["type"].get<std::string>();
  const json& c = command ? *command : json(nullptr);
  // A missing field and one of another kind both give nullopt: a "url" of 5 counts as no url.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!c.is_object() || !c.contains(key) || !c[key].is_string()) return std::nullopt;
    return c[key].get<std::string>();
  };

  // Effects that only one command may have.
  if (type != "open") FUZZ_CHECK(after.links == before.links);
  if (type != "open-privacy") FUZZ_CHECK(after.panes == before.panes);
  if (type != "open-extensions") FUZZ_CHECK(after.pages == before.pages);
  if (type != "pin") FUZZ_CHECK(after.pinned == before.pinned && after.ui_file == before.ui_file);
  if (type != "language" && type != "languages")
    FUZZ_CHECK(after.audio == before.audio && after.audio_file == before.audio_file);
  if (type != "set-beta") FUZZ_CHECK(after.prefs.beta == before.prefs.beta);
  if (type != "request-permissions") FUZZ_CHECK(after.permissions_asked == before.permissions_asked);
  // update.json is compared as a whole only here; for commands in the table the rule above covers
  // just its beta setting.
  if (!state.commands.has(type)) {
    FUZZ_CHECK(events.empty());
    FUZZ_CHECK(after.update_file == before.update_file);
    return;
  }

  if (type == "open") {
    auto url = text_of("url");
    bool web = url && (url->starts_with("http://") || url->starts_with("https://"));
    FUZZ_CHECK(after.links == before.links + (web ? 1 : 0));
    if (web) FUZZ_CHECK(app.services->links.back() == *url);
  } else if (type == "open-privacy") {
    auto pane = text_of("pane");
    // An absent pane equals neither name, so it falls through to the empty anchor, for which no
    // pane may open.
    std::string_view anchor = pane == "microphone" ? "Privacy_Microphone"
                              : pane == "capture"  ? "Privacy_ScreenCapture"
                                                   : "";
    FUZZ_CHECK(after.panes == before.panes + (anchor.empty() ? 0 : 1));
    if (!anchor.empty()) FUZZ_CHECK(app.services->panes.back() == anchor);
  } else if (type == "open-extensions") {
    auto browser = text_of("browser").value_or("");
    bool known = zelvo::find_browser(browser) != nullptr;
    FUZZ_CHECK(after.pages == before.pages + (known ? 1 : 0));
    if (known) FUZZ_CHECK(app.services->extension_pages.back() == browser);
    // The error event must appear exactly when the browser is unknown, so a refusal is told and a
    // success brings no error.
    FUZZ_CHECK((last_of_type(events, "error") != nullptr) == !known);
  } else if (type == "pin") {
    // The frame carries no wanted value: each one flips the pin, and two in one input bring it
    // back. Memory, window, file and event must all agree on the result.
    FUZZ_CHECK(after.pinned == !before.pinned);
    FUZZ_CHECK(app.shell.on_top == after.pinned);
    FUZZ_CHECK(after.ui_file && zelvo::ui_state_pinned(*after.ui_file) == after.pinned);
    auto* pin = last_of_type(events, "pin");
    FUZZ_CHECK(pin && (*pin)["on"] == after.pinned);
  } else if (type == "language") {
    auto code = text_of("language").value_or("");
    check_audio(app, after.audio);
    if (zelvo::is_supported_language(code)) {
      FUZZ_CHECK(after.audio.language == code);
      auto* audio = last_of_type(events, "audio");
      FUZZ_CHECK(audio && (*audio)["language"] == code && (*audio)["languages"] == after.audio.languages);
    } else {
      // An unsupported or missing code is dropped silently, without even an event.
      FUZZ_CHECK(after.audio == before.audio && events.empty());
    }
  } else if (type == "languages") {
    check_audio(app, after.audio);
    FUZZ_CHECK(after.audio.language == before.audio.language);
    json sent = c.contains("languages") ? c["languages"] : json(nullptr);
    auto was_sent = [&](const std::string& code) {
      return sent.is_array() && std::find(sent.begin(), sent.end(), json(code)) != sent.end();
    };
    // The current language stays listed even when it was not sent. With current language A,
    // supported B and unsupported X, sending [B, B, X] must leave A and B, once each. Anything but
    // an array leaves A alone.
    for (const auto& code : after.audio.languages) FUZZ_CHECK(code == after.audio.language || was_sent(code));
    if (sent.is_array())
      for (const auto& item : sent)
        if (item.is_string() && zelvo::is_supported_language(item.get<std::string>()))
          FUZZ_CHECK(contains(after.audio.languages, item.get<std::string>()));
    auto* audio = last_of_type(events, "audio");
    FUZZ_CHECK(audio && (*audio)["languages"] == after.audio.languages);
  } else if (type == "set-beta") {
    // Only a JSON true turns beta on; 1, "true" or a missing field turns it off. The file must
    // exist even when nothing changed, while the event is required only on a change.
    bool on = c.contains("on") && c["on"] == json(true);
    FUZZ_CHECK(after.prefs.beta == on);
    FUZZ_CHECK(after.update_file && zelvo::parse_prefs(*after.update_file).beta == on);
    if (on != before.prefs.beta) FUZZ_CHECK(last_of_type(events, "update") != nullptr);
  } else if (type == "check-update") {
    // No server: a check that runs ends "failed", and the page hears of it either way.
    auto* update = last_of_type(events, "update");
    FUZZ_CHECK(update);
    if (zelvo::updates_enabled()) FUZZ_CHECK((*update)["status"] == "failed");
  } else if (type == "relaunch") {
    auto* status = last_of_type(events, "state");
    // The harness has no Claude Code set up, so a relaunch must end in "setup".
    FUZZ_CHECK(status && (*status)["state"] == "setup");
  } else if (type == "ask") {
    FUZZ_CHECK(state.transcript.with([](zelvo::Transcript& t) { return t.ask; }));
  } else if (type == "new-session") {
    FUZZ_CHECK(last_of_type(events, "newCall") != nullptr);
    // An ask left by an earlier frame of the same input has to go along with the lines.
    FUZZ_CHECK(state.transcript.with([](zelvo::Transcript& t) { return t.lines.empty() && !t.ask; }));
  } else if (type == "request-permissions") {
    FUZZ_CHECK(after.permissions_asked);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // Built once and never destroyed, so no teardown runs at exit. reset() renews the state and
  // empties the folder for each input, while the runtime and the shell stay.
  static auto& app = *new fuzzing::App("commands");
  app.reset();
  auto input = fuzz_text(data, size);
  // Without a NUL, substr takes all that is left. "a", NUL, "b" gives two frames, a trailing NUL
  // adds an empty one, and text after the eighth frame is ignored.
  for (int frames = 0; frames < 8; ++frames) {
    auto nul = input.find('\0');
    check_frame(app, input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  return 0;
}
