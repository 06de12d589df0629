// The settings API: which Content-Type passes, the order of the refusals, and the saves that
// need a new Claude Code session.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app.hpp"
#include "platform/headless_shell.hpp"
#include "server/access.hpp"
#include "server/api.hpp"
#include "util/files.hpp"
#include "util/runtime.hpp"

using namespace zelvo;
namespace asio = boost::asio;

// Letter case does not count, the type must be application, and the subtype must be json or end in
// +json. Parameters need a semicolon before them, which is why "application/json charset=utf-8"
// fails.
TEST(ApiContentType, JsonAndJsonSuffixesOnly) {
  struct Case {
    std::optional<std::string> value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/problem+json", true},
      {"application/vnd.api+json;charset=utf-8", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/", false},
      {"application/x+jsonp", false},
      {"application/json charset=utf-8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.ok) << c.value.value_or("(none)");
}

// Settings saved for the first time count as a change that restarts. After that the fields for the
// prompt after a call can change freely, while the order of the connectors counts as much as their
// names.
TEST(ApiRestartRule, OnlyTheSessionFieldsRestart) {
  AssistantConfig old;
  old.connectors = {"a", "b"};
  EXPECT_TRUE(needs_restart(std::nullopt, old));
  EXPECT_FALSE(needs_restart(old, old));
  auto prompt_only = old;
  prompt_only.afterCallPrompt = "Other";
  prompt_only.afterCallEnabled = false;
  EXPECT_FALSE(needs_restart(old, prompt_only));
  auto reordered = old;
  reordered.connectors = {"b", "a"};
  EXPECT_TRUE(needs_restart(old, reordered));
  // Pointers to members let one loop change a single field of a fresh copy, so each of the three
  // is shown to be enough by itself.
  for (auto change : {&AssistantConfig::context, &AssistantConfig::model, &AssistantConfig::effort}) {
    auto next = old;
    next.*change = "different";
    EXPECT_TRUE(needs_restart(old, next));
  }
}

namespace {

// The process number in the folder name keeps test processes that run side by side apart, and
// SetUp clears what an earlier process with the same number left. The handlers run on the
// runtime's threads while the test thread waits in run().
struct ApiTest : ::testing::Test {
  HeadlessShell shell;
  Runtime runtime{2};
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zelvo-api-test-" + std::to_string(::getpid()));
  std::shared_ptr<AppState> state;

  void SetUp() override {
    // Must come before the tests use TOKEN(); when it fails, the test body does not run.
    ASSERT_TRUE(init_token());
    std::filesystem::remove_all(dir);
    make_state(dir / "data");
  }
  // As the set-up hook makes it, with the assistant whose workspace a save judges.
  void make_state(const std::filesystem::path& data_dir) {
    state = std::make_shared<AppState>(shell, runtime, data_dir, data_dir / "Zelvo", false);
    // The receiver ends with this function, so the assistant's events have no listener. The tests
    // here look only at responses, settings, files and stderr.
    auto [sender, receiver] = AssistantEvents::make(runtime.executor());
    state->assistant = std::make_shared<Assistant>("uds:/tmp/zelvo-unit-none.sock", data_dir / "workspace",
                                                   std::move(sender), runtime.executor(), runtime.blocking());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  ApiRequest post(std::optional<std::string> type, std::string body, std::optional<std::string> token) {
    return ApiRequest{"/api/config", std::move(type), std::move(token), std::move(body)};
  }
  ApiResponse run(asio::awaitable<ApiResponse> (*handler)(std::shared_ptr<AppState>, ApiRequest), ApiRequest req) {
    // get() blocks until the handler has answered and rethrows what it threw. The coroutine takes
    // the state and the request by value, so it owns both while it is suspended.
    return asio::co_spawn(runtime.executor(), handler(state, std::move(req)), asio::use_future).get();
  }
};

}  // namespace

// Most cases are wrong in more than one way, so the status tells which check came first: the type
// gives 415, then the size 413, then the JSON 400, and only then the token 403.
TEST_F(ApiTest, SaveRefusalsComeInOrderAndBeforeTheToken) {
  const std::string json_type = "application/json";
  const std::string good = TOKEN();
  // Blanks are legal before a JSON value, so big + "{}" can be refused only for its size.
  const std::string big(kConfigBodyLimit + 1, ' ');
  struct Case {
    const char* what;
    ApiRequest req;
    int status;
    std::string body_start;
  };
  // The nested arrays take two million bytes, so kConfigBodyLimit must be at least that for the
  // case to reach the parser and get 400 instead of 413.
  const std::vector<Case> cases = {
      {"plain text, right token", post("text/plain", "{}", good), 415, "Expected request with `Content-Type: application/json`"},
      {"no type, too big, bad JSON", post(std::nullopt, big + "x", std::nullopt), 415, "Expected request"},
      {"too big, no token", post(json_type, big + "{}", std::nullopt), 413, "Failed to buffer the request body: "},
      {"not JSON, no token", post(json_type, "{nope", std::nullopt), 400, "Failed to parse the request body as JSON: "},
      {"empty body", post(json_type, "", good), 400, "Failed to parse the request body as JSON: "},
      {"two documents", post(json_type, "{} {}", good), 400, "Failed to parse the request body as JSON: "},
      {"million nested arrays", post(json_type, std::string(1'000'000, '[') + std::string(1'000'000, ']'), good), 400,
       "Failed to parse the request body as JSON: nesting deeper than 64 levels"},
      {"number overflow, no token", post(json_type, R"({"a":1e999})", std::nullopt), 400,
       "Failed to parse the request body as JSON: number overflow"},
      {"long integer", post(json_type, std::string(100'000, '9'), good), 400, "Failed to parse the request body as JSON: "},
      {"JSON, wrong token", post(json_type, "{}", "0123"), 403, ""},
      {"JSON suffix, no token", post("application/merge-patch+json", "[]", std::nullopt), 403, ""},
  };
  for (const auto& c : cases) {
    auto res = run(save_config, c.req);
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_TRUE(res.body.starts_with(c.body_start)) << c.what << ": " << res.body;
    // A refusal for the token gives no reason: neither a body nor a content type. The others
    // explain themselves in plain text.
    EXPECT_EQ(res.content_type, c.status == 403 ? "" : "text/plain; charset=utf-8") << c.what;
    if (c.status == 403) {
      EXPECT_EQ(res.body, "") << c.what;
    }
  }
  // Checked once after the whole table, so it covers every refusal above.
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "config.json"));
  auto parse = run(save_config, post(json_type, "{nope", good));
  // A reason must follow the fixed prefix, but without the "[json.exception" tag that the JSON
  // library puts before its messages.
  EXPECT_GT(parse.body.size(), std::string("Failed to parse the request body as JSON: ").size());
  EXPECT_EQ(parse.body.find("[json.exception"), std::string::npos) << parse.body;
}

// Nothing is stored in this test, so the body has to be the default settings as an object.
TEST_F(ApiTest, GetConfigNeedsTheTokenAndNeverAnswersNull) {
  // The third field is the token, in the same order as post() fills them.
  EXPECT_EQ(run(get_config, {"/api/config", {}, std::nullopt, {}}).status, 403);
  auto res = run(get_config, {"/api/config", {}, TOKEN(), {}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.content_type, "application/json");
  EXPECT_EQ(res.body, dump_compact(config_to_json(AssistantConfig{})));
  // The literal text also fixes the order of the keys and the default model, which the comparison
  // above would miss if the defaults changed on both sides.
  EXPECT_TRUE(res.body.starts_with(R"({"context":"","connectors":[],"docsSites":[],"model":"sonnet")")) << res.body;
}

TEST_F(ApiTest, InCallChangeIsRefusedAndNothingIsWritten) {
  AssistantConfig stored;
  stored.model = "opus";
  // Set in memory only, so config.json does not exist before the request and its absence
  // afterwards proves that nothing was written.
  state->config.with([&](auto& slot) { slot = stored; });
  state->in_call = true;
  // From opus to haiku is a change of model, one of the fields that need_restart looks at, so the
  // running call blocks it.
  auto res = run(save_config, post("application/json", R"({"model":"haiku"})", TOKEN()));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"you're in a call, and this change restarts Claude. Save it after the call."})");
  EXPECT_EQ(state->config.copy(), stored);
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "config.json"));
}

TEST_F(ApiTest, UnwritableDataFolderNamesTheFileAndTheSystemsText) {
  ASSERT_TRUE(create_folders(dir));
  // A plain file in the place of a parent folder makes the write fail for root too, which
  // permission bits would not.
  ASSERT_TRUE(write_file_atomic(dir / "blocker", "a file where a folder should be"));
  // Replaces the state that SetUp made, whose data folder could be written.
  make_state(dir / "blocker" / "data");
  const auto file = (dir / "blocker" / "data" / "config.json").string();
  ::testing::internal::CaptureStderr();
  auto res = run(save_config, post("application/json", "{}", TOKEN()));
  // The comparison takes in all of stderr, so the failure is reported in exactly one line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[zelvo] can't save " + file + ": Not a directory\n");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, dump_compact(json{{"error", "Zelvo couldn't save " + file + ": Not a directory"}}));
  // The settings in memory stay unset as well, so they never run ahead of the file.
  EXPECT_FALSE(state->config.copy().has_value());
}
