// The audio side: audio.json's reading rules and the effects of the page's audio commands.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app.hpp"
#include "cancel_in_wait.hpp"
#include "claude_fixture.hpp"
#include "audio/helper.hpp"
#include "platform/headless_shell.hpp"
#include "util/files.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

using namespace zelvo;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Codes = std::vector<std::string>;

// Reading is lenient: a wrong kind or an unknown code is dropped by itself and the rest of the
// value still counts. Without a usable language en-US is taken.
TEST(AudioSettingsRules, SupportedCodesOnlyAndTheLanguageAlwaysListed) {
  struct Case {
    const char* name;
    json value;
    std::string language;
    Codes languages;
  };
  // A language already in the list keeps its place: de-DE, fr-FR, xx-XX, de-DE with fr-FR selected
  // becomes de-DE, fr-FR. One that is missing goes to the front: ko-KR with zh-CN, it-IT becomes
  // ko-KR, zh-CN, it-IT.
  const std::vector<Case> cases = {
      {"nothing", nullptr, "en-US", {"en-US"}},
      {"not an object", json::array({"fr-FR"}), "en-US", {"en-US"}},
      {"duplicates and unknown codes", {{"language", "fr-FR"}, {"languages", {"de-DE", "fr-FR", "xx-XX", "de-DE"}}},
       "fr-FR", {"de-DE", "fr-FR"}},
      {"only a list", {{"languages", {"de-DE"}}}, "en-US", {"en-US", "de-DE"}},
      {"letter case counts", {{"language", "de-de"}, {"languages", {"DE-DE", "ja-JP"}}}, "en-US", {"en-US", "ja-JP"}},
      {"missing language goes first", {{"language", "ko-KR"}, {"languages", {"zh-CN", "it-IT"}}}, "ko-KR",
       {"ko-KR", "zh-CN", "it-IT"}},
      {"wrong kinds", {{"language", 7}, {"languages", {1, nullptr, "pt-PT", true}}}, "en-US", {"en-US", "pt-PT"}},
      {"list not an array", {{"language", "es-MX"}, {"languages", "es-MX"}}, "es-MX", {"es-MX"}},
  };
  for (const auto& c : cases) {
    auto settings = audio_settings_from_value(c.value);
    EXPECT_EQ(settings.language, c.language) << c.name;
    EXPECT_EQ(settings.languages, c.languages) << c.name;
  }
}

TEST(AudioSettingsRules, NextFailureCountRestartsAfterALongRun) {
  // Quick failures add up; a run of 30 s or more counts as the first failure again.
  EXPECT_EQ(next_failure_count(0, 1s, 30s), 1u);
  // One millisecond short of the limit still adds up, from 2 to 3; exactly 30 s in the next line
  // starts again at 1.
  EXPECT_EQ(next_failure_count(2, 29999ms, 30s), 3u);
  EXPECT_EQ(next_failure_count(2, 30s, 30s), 1u);
  EXPECT_EQ(next_failure_count(1, 40s, 30s), 1u);  // a helper crashing after 40 s never gives up
}

namespace {

// SetUp makes only the folder. A test writes audio.json first if it needs one and then calls
// start(), runs commands with run(), and compares three places: the settings in memory, the file,
// and the events from published().
struct AudioTest : ::testing::Test {
  HeadlessShell shell;
  Runtime runtime{2};
  std::filesystem::path root = zelvo::testing::temp_folder("zelvo-audio-");
  std::filesystem::path data = root / "data";
  std::shared_ptr<AppState> state;
  // Optional because there is no hub to subscribe to before start().
  std::optional<Broadcast<EventText>::Receiver> events;

  void SetUp() override { std::filesystem::create_directories(data); }
  void TearDown() override {
    // Stopped before the folder goes, so that no task is still writing into it while it is being
    // removed.
    runtime.stop();
    std::error_code ignored;  // a fixture's clean-up never throws
    std::filesystem::remove_all(root, ignored);
  }

  // Builds the state as the set-up hook does, from whatever audio.json holds by then.
  void start() {
    state = std::make_shared<AppState>(shell, runtime, data, data / "Zelvo", false);
    state->audio = make_audio_state(data);
    // A second start() replaces the subscription too, so events of the former state are not
    // counted.
    events.emplace(state->hub.subscribe(runtime.executor()).receiver);
  }

  void write_audio_json(std::string_view text) { ASSERT_TRUE(write_file_atomic(data / "audio.json", text)); }
  // Gives nothing when the file cannot be read, which the tests take as "no file was written".
  std::optional<std::string> audio_json() {
    auto text = read_file(data / "audio.json");
    return text ? std::optional(*text) : std::nullopt;
  }

  template <class Task>
  void run(Task task) {
    // Waits for the command to end, so its file and its events can be checked in the next line.
    asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }

  // The "audio" events published so far.
  std::vector<json> published() {
    // try_recv does not wait, and what it returns is taken off the queue: a second call gives only
    // the events published since the first.
    std::vector<json> out;
    while (auto item = events->try_recv()) out.push_back(json::parse(*item->value));
    return out;
  }
};

}  // namespace

TEST_F(AudioTest, StartFromAudioJsonWithoutWritingIt) {
  start();
  EXPECT_EQ(state->audio->settings.copy(), AudioSettings{});
  EXPECT_FALSE(audio_json()) << "no file is created at start";
  EXPECT_EQ(audio_status_event(*state->audio),
            json::parse(R"({"capture":"unknown","detail":"","language":"en-US","languages":["en-US"],"locale":"",
                            "mic":"undetermined","mode":"extension","state":"starting","type":"audio"})"));

  // Three kinds of damage: a missing brace at the end, a byte order mark in front, and a byte that
  // is not UTF-8. The language could be made out in each, yet the whole file is put aside for the
  // defaults.
  for (std::string_view broken : {"{\"language\": \"fr-FR\"", "\xEF\xBB\xBF{\"language\": \"fr-FR\"}",
                                  "{\"language\": \"fr-FR\", \"x\": \"\xFF\"}"}) {
    write_audio_json(broken);
    // Builds a new state each time, so the settings come from this file and not from the round
    // before.
    start();
    EXPECT_EQ(state->audio->settings.copy(), AudioSettings{}) << broken;
    EXPECT_EQ(audio_json(), std::string(broken)) << "not repaired before a language command";
  }

  write_audio_json(R"({"language": "fr-FR", "languages": ["de-DE", "fr-FR"]})");
  start();
  auto event = audio_status_event(*state->audio);
  EXPECT_EQ(event["language"], "fr-FR");
  EXPECT_EQ(event["languages"], json::array({"de-DE", "fr-FR"}));
}

TEST_F(AudioTest, LanguageAddsTheCodeSavesAndPublishesOnce) {
  write_audio_json(R"({"language": "de-DE", "languages": ["en-US", "de-DE"]})");
  start();
  run(select_language(state, "ja-JP"));
  // Fixes the file's exact text: keys in order, two blanks per level and a line feed at the end.
  // The new code is appended after the two that were listed.
  EXPECT_EQ(audio_json(), "{\n  \"language\": \"ja-JP\",\n  \"languages\": [\n    \"en-US\",\n    \"de-DE\",\n"
                          "    \"ja-JP\"\n  ]\n}\n");
  auto events = published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["language"], "ja-JP");
  EXPECT_EQ(events[0]["languages"], json::array({"en-US", "de-DE", "ja-JP"}));

  // A code already listed keeps its place.
  run(select_language(state, "en-US"));
  // en-US is the language now, but it does not move within the list.
  EXPECT_EQ(state->audio->settings.copy().languages, (Codes{"en-US", "de-DE", "ja-JP"}));
  EXPECT_EQ(published().size(), 1u);
}

TEST_F(AudioTest, UnsupportedLanguageChangesNothing) {
  start();
  // The code must match exactly: an empty text, another letter case, an unknown code and a
  // trailing blank are all ignored, with no event and no file.
  for (std::string code : {"", "ja-jp", "xx-XX", "en-US "}) run(select_language(state, code));
  EXPECT_TRUE(published().empty());
  EXPECT_FALSE(audio_json());
}

// The runtime has two threads, so the two commands can overlap. Memory, file and last event must
// name the same language afterwards, which holds only if one command saves, stores and publishes
// before the other does.
TEST_F(AudioTest, TwoQuickLanguageChangesLeaveOneLanguageEverywhere) {
  start();
  // Such a race shows only now and then, hence the many rounds. Even and odd rounds use different
  // codes, so every command asks for a language other than the one the round before ended with.
  for (int round = 0; round < 50; ++round) {
    auto a = asio::co_spawn(runtime.executor(), select_language(state, round % 2 ? "ja-JP" : "ko-KR"), asio::use_future);
    auto b = asio::co_spawn(runtime.executor(), select_language(state, round % 2 ? "fr-FR" : "de-DE"), asio::use_future);
    a.get();
    b.get();
    auto events = published();
    ASSERT_EQ(events.size(), 2u);
    auto settings = state->audio->settings.copy();
    auto file = audio_settings_from_value(json::parse(*audio_json()));
    EXPECT_EQ(file, settings);
    // Either command may win, so the last event is compared with the settings and not with a fixed
    // code.
    EXPECT_EQ(events.back()["language"], settings.language);
    EXPECT_EQ(events.back()["languages"], settings.languages);
    EXPECT_EQ(audio_status_event(*state->audio)["language"], settings.language);
  }
  // The two changes of a round may land in either order; each code is listed once.
  auto listed = state->audio->settings.copy().languages;
  // en-US was there from the start and stays first. The rest is sorted because its order depends
  // on which command won in the first rounds.
  std::sort(listed.begin() + 1, listed.end());
  EXPECT_EQ(listed, (Codes{"en-US", "de-DE", "fr-FR", "ja-JP", "ko-KR"}));
}

TEST_F(AudioTest, LanguagesReplacesTheListAndKeepsTheLanguage) {
  write_audio_json(R"({"language": "fr-FR", "languages": ["fr-FR", "it-IT"]})");
  start();
  run(apply_language(state, json::array({"de-DE", "de-DE", "nope"})));
  // The repeated de-DE and the unknown code leave only de-DE; the selected fr-FR is missing from
  // that, so it is put in front. it-IT is gone because the new list replaces the old one.
  EXPECT_EQ(state->audio->settings.copy(), (AudioSettings{"fr-FR", {"fr-FR", "de-DE"}}));
  EXPECT_EQ(audio_settings_from_value(json::parse(*audio_json())), (AudioSettings{"fr-FR", {"fr-FR", "de-DE"}}));
  // null gives an empty list, to which the selected language is added again.
  run(apply_language(state, nullptr));
  EXPECT_EQ(state->audio->settings.copy(), (AudioSettings{"fr-FR", {"fr-FR"}}));
  auto events = published();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["languages"], json::array({"fr-FR", "de-DE"}));
  EXPECT_EQ(events[1]["languages"], json::array({"fr-FR"}));
  EXPECT_EQ(events[1]["language"], "fr-FR");
}

// Both commands: the settings stay as audio.json has them, the pages are shown them again and
// told which file failed, and the helper is not asked to change its language.
TEST_F(AudioTest, AChangeThatCannotBeSavedIsNotKept) {
  start();
  // Created after start(), so the settings were read with no file there. It makes the save fail
  // for root too.
  std::filesystem::create_directory(data / "audio.json");  // nothing can be renamed over it
  run(select_language(state, "pt-BR"));
  run(apply_language(state, json::array({"en-US", "de-DE"})));
  EXPECT_EQ(state->audio->settings.copy(), AudioSettings{});
  auto events = published();
  ASSERT_EQ(events.size(), 4u);
  // Each of the two commands publishes an error and then the status: events 0 and 2 are the
  // errors, 1 and 3 the unchanged status.
  for (int i : {0, 2}) {
    EXPECT_EQ(events[i]["type"], "error");
    EXPECT_TRUE(events[i]["message"].get<std::string>().starts_with("Zelvo couldn't save " + (data / "audio.json").string() + ": "))
        << events[i];
    EXPECT_EQ(events[i + 1], audio_status_event(*state->audio));
  }
  EXPECT_EQ(audio_status_event(*state->audio)["languages"], json::array({"en-US"}));
}

TEST_F(AudioTest, RestartActsOnlyOnFailed) {
  start();
  // "Failed" with a capital shows that the state is compared exactly.
  for (auto s : {"starting", "ready", "downloading", "Failed"}) {
    state->audio->status.with([&](AudioStatus& st) { st.state = s; });
    restart_audio(state);
    EXPECT_EQ(audio_status_event(*state->audio)["state"], s);
  }
  EXPECT_TRUE(published().empty());

  state->audio->stopping = true;  // the supervisor it starts ends at once
  state->audio->status.with([](AudioStatus& st) {
    st.state = "failed";
    st.detail = "mic busy";
  });
  restart_audio(state);
  auto events = published();
  // A single event carries both changes: the new state, and the old detail cleared so that pages
  // stop showing it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state"], "starting");
  EXPECT_EQ(events[0]["detail"], "");
}

// A check leaves the flag alone and only a request sets it, although there is no helper to pass
// the request on to. Neither of them publishes anything.
TEST_F(AudioTest, PermissionsAreRememberedWithoutAHelper) {
  start();
  run(check_permissions(state));
  EXPECT_FALSE(state->audio->permissions_asked);
  run(request_permissions(state));
  EXPECT_TRUE(state->audio->permissions_asked);
  run(check_permissions(state));
  EXPECT_TRUE(published().empty());
}

TEST_F(AudioTest, ALineCancelledWhileItWaitsForTheInputHoldsNoLaterOneBack) {
  start();
  auto& audio = *state->audio;
  // Kept in a variable to the end of the test, because the lock has to stay taken for the line
  // below to be waiting when it is cancelled.
  auto writing = audio.input_lock.try_lock();  // another line is being written
  auto ended = zelvo::testing::cancel_in_wait(send_locale_to_helper(state->audio));
  // Nothing here would mean that the coroutine was still waiting after the cancellation.
  ASSERT_TRUE(ended);
  // A coroutine that simply returned would give a null exception, so this also proves that it was
  // ended in the wait.
  EXPECT_TRUE(is_cancellation(*ended));
  // Left in the waiting set, the type would make every later locale line a no-op.
  EXPECT_TRUE(audio.waiting_lines.with([](std::set<std::string>& waiting) { return waiting.empty(); }));
}
