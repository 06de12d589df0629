// Claude Code's session records and peer key files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "claude/sessions.hpp"
#include "claude_fixture.hpp"

using namespace zelvo;
namespace fs = std::filesystem;

namespace {

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stream buffers copied from the test process, which a plain
  // exit would run and flush a second time.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The framework builds a new fixture for each test, so each starts with an empty folder of its
// own. The test's own process id serves as one that is surely alive.
struct SessionFiles : ::testing::Test {
  zelvo::testing::TempFolder folder{"zelvo-sessions-"};
  // Initialised from folder, so it has to stay declared after it.
  fs::path dir = folder.path;
  std::uint32_t me = static_cast<std::uint32_t>(::getpid());
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next call reads it. An existing file of that name is overwritten.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
  // extra goes in just before the closing brace, so it must begin with a comma.
  std::string record(std::uint32_t pid, const std::string& extra = "") {
    return "{\"pid\":" + std::to_string(pid) + ",\"messagingSocketPath\":\"/tmp/cc-socks/" + std::to_string(pid) +
           ".sock\"" + extra + "}";
  }
};

}  // namespace

TEST(ClaudeSessions, RecordRules) {
  struct Case {
    std::string text;
    bool readable;
  };
  // The pid must be written as a whole number from 1 to 4294967295, the largest 32-bit value: one
  // more fails, and so does 12.0. A repeated pid makes the record unreadable, while a repeated
  // sessionId does not. Space around the object is accepted, but a byte order mark or a second
  // value is not.
  const std::vector<Case> cases = {
      {R"({"pid":12,"messagingSocketPath":"/s"})", true},
      {R"( {"pid":12,"messagingSocketPath":"/s","sessionId":"x","other":[1]} )", true},
      {R"({"pid":4294967295,"messagingSocketPath":"/s"})", true},
      {R"({"pid":4294967296,"messagingSocketPath":"/s"})", false},
      {R"({"pid":-1,"messagingSocketPath":"/s"})", false},
      {R"({"pid":0,"messagingSocketPath":"/s"})", false},  // no process has id 0
      {R"({"pid":1.5,"messagingSocketPath":"/s"})", false},
      {R"({"pid":12.0,"messagingSocketPath":"/s"})", false},
      {R"({"pid":"12","messagingSocketPath":"/s"})", false},
      {R"({"messagingSocketPath":"/s"})", false},
      {R"({"pid":12})", false},
      {R"({"pid":12,"messagingSocketPath":3})", false},
      {R"({"pid":12,"messagingSocketPath":"/s","status":7})", false},
      {R"({"pid":12,"messagingSocketPath":"/s","pid":13})", false},
      {R"({"pid":12,"messagingSocketPath":"/s","sessionId":"a","sessionId":"b"})", true},
      {R"({"pid":12,"messagingSocketPath":"/s"} {"pid":13})", false},
      {"\xEF\xBB\xBF{\"pid\":12,\"messagingSocketPath\":\"/s\"}", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_session_record(c.text).has_value(), c.readable) << c.text;

  auto full = parse_session_record(R"({"pid":12,"messagingSocketPath":"/s","status":"waiting","waitingFor":"dialog open"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (SessionInfo{12, "/s", "waiting", "dialog open"}));
  // A null status counts as absent, unlike the number 7 above, which makes the whole record
  // unreadable.
  auto nulls = parse_session_record(R"({"pid":12,"messagingSocketPath":"/s","status":null,"waitingFor":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->status);
  EXPECT_FALSE(nulls->waitingFor);
}

TEST(ClaudeSessions, Liveness) {
  EXPECT_TRUE(process_is_alive(::getpid()));
  // To kill(), 0 means the caller's own process group and -1 every process it may signal, so
  // neither may pass for a single live process.
  EXPECT_FALSE(process_is_alive(0));
  EXPECT_FALSE(process_is_alive(-1));
  // One past what a signed 32-bit process id can hold. Cut to 32 bits it would turn negative, and
  // the 4294967295 below would become -1.
  EXPECT_FALSE(process_is_alive(static_cast<std::int64_t>(INT32_MAX) + 1));
  EXPECT_FALSE(process_is_alive(4294967295LL));
  EXPECT_FALSE(process_is_alive(dead_pid()));
}

TEST_F(SessionFiles, ReadByPidNeedsALiveProcess) {
  write(std::to_string(me) + ".json", record(me, R"(,"status":"idle")"));
  auto info = read_session_by_pid_in(dir, me);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, "idle");

  auto gone = static_cast<std::uint32_t>(dead_pid());
  // The record itself is well formed, so only the ended process can make the lookup fail.
  write(std::to_string(gone) + ".json", record(gone));
  EXPECT_FALSE(read_session_by_pid_in(dir, gone));
  EXPECT_FALSE(find_session_by_id_in(dir, "nobody"));
  // The record's own pid is tested, not the file name's.
  write("77.json", record(gone));
  EXPECT_FALSE(read_session_by_pid_in(dir, 77));
  EXPECT_FALSE(read_session_by_pid_in(dir, 4242));  // no such file
  // A pid of 0 never counts as alive.
  write("0.json", record(0));
  EXPECT_FALSE(read_session_by_pid_in(dir, 0));
}

TEST_F(SessionFiles, FindByIdReadsOnlyJsonFilesAndTheFirstMatchDecides) {
  // The record and its id are right, so only the file's extension keeps it from being found.
  write("a.txt", record(me, R"(,"sessionId":"s1")"));
  EXPECT_FALSE(find_session_by_id_in(dir, "s1"));
  // The name is nothing but the suffix. std::filesystem sees no extension in ".json", so a test by
  // path extension would pass this file over.
  write(".json", record(me, R"(,"sessionId":"s1","status":"busy")"));
  auto found = find_session_by_id_in(dir, "s1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, "busy");

  write("x.json", "not json");
  write("y.json", R"({"sessionId":"s2"})");  // matches but is no record
  write("z.json", record(me, R"(,"sessionId":"s2")"));
  // Whichever of y and z the listing yields first decides.
  bool y_first = false;
  for (auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name == "y.json" || name == "z.json") {
      y_first = name == "y.json";
      break;
    }
  }
  // A match that is no record ends the search with nothing, even though z.json holds a good one.
  // x.json is not JSON and must not end it, wherever it is listed.
  EXPECT_EQ(find_session_by_id_in(dir, "s2").has_value(), !y_first);
}

TEST_F(SessionFiles, PeerTokenFromTheFirstMatchingKeyFile) {
  EXPECT_FALSE(read_peer_token_in(dir, 5));
  write("5.json", "{}");
  // The process id must be followed by a dot, or 5 would also match the files of 55. The next file
  // shows that the ending must be exactly .key.
  write("55.abc.key", R"({"peerToken":"wrong"})");
  write("5.abc.keys", R"({"peerToken":"wrong"})");
  EXPECT_FALSE(read_peer_token_in(dir, 5));
  write("5.abc.key", R"({"peerToken":"t0k","procStart":"1"})");
  EXPECT_EQ(read_peer_token_in(dir, 5), "t0k");
  // A matching file whose token is not a string gives no token, just as one that is not JSON does.
  write("6.abc.key", R"({"peerToken":42})");
  EXPECT_FALSE(read_peer_token_in(dir, 6));
  write("7.abc.key", "nope");
  EXPECT_FALSE(read_peer_token_in(dir, 7));
  // A missing folder gives no token and throws nothing.
  EXPECT_FALSE(read_peer_token_in(zelvo::testing::temp_folder() / "missing", 5));
}

TEST_F(SessionFiles, AFifoOrAHugeFileIsNeverRead) {
  // A FIFO with no writer would block an ordinary read for good.
  ASSERT_EQ(::mkfifo((dir / (std::to_string(me) + ".json")).c_str(), 0600), 0);
  EXPECT_FALSE(read_session_by_pid_in(dir, me));
  EXPECT_FALSE(find_session_by_id_in(dir, "s"));
  ASSERT_EQ(::mkfifo((dir / (std::to_string(me) + ".a.key")).c_str(), 0600), 0);
  EXPECT_FALSE(read_peer_token_in(dir, me));

  // The FIFO has to go first: opening it for writing, as write() would, blocks until something
  // opens it for reading.
  fs::remove(dir / (std::to_string(me) + ".json"));
  // The padding alone is as long as the limit, so the whole file is over it while still being a
  // valid record.
  auto padded = record(me, ",\"sessionId\":\"s\",\"pad\":\"" + std::string(kSessionFileLimit, 'x') + "\"");
  write(std::to_string(me) + ".json", padded);
  EXPECT_FALSE(read_session_by_pid_in(dir, me));
  EXPECT_FALSE(find_session_by_id_in(dir, "s"));
  // The same record without its padding is found, which shows that the size alone kept it out
  // before.
  write(std::to_string(me) + ".json", record(me, ",\"sessionId\":\"s\""));
  EXPECT_TRUE(find_session_by_id_in(dir, "s"));
}
