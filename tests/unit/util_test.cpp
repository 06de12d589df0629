// The shared primitives: text rules, the async lock, the channels, the log line, tasks, crash-safe writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "held_save.hpp"
#include "util/async_mutex.hpp"
#include "util/broadcast.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/task.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "temp_folder.hpp"

using namespace zelvo;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

namespace {

// Standard error into a small pipe, read by a thread until the capture ends; restored then.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // long lines must go out in several pieces
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[1024];  // read slowly, so writers wait on a full pipe
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
    });
  }
  ~StderrCapture() { finish(); }
  // Everything written since the start.
  const std::string& finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
      reader_.join();
    }
    return text_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

}  // namespace

TEST(Text, UnicodeWhiteSpaceAndCharacters) {
  EXPECT_EQ(trim_space("\u00a0\u2003 a b \u3000\n"), "a b");
  EXPECT_EQ(trim_space(" \t\u2028 "), "");
  EXPECT_EQ(collapse_space(" a\u00a0\u00a0b\u202fc\u200b "), "a b c\u200b");  // U+200B is no space
  EXPECT_EQ(split_words("  "), std::vector<std::string>{});
  EXPECT_EQ(take_chars("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(take_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(char_count("\u00e9\u00e9a"), 3u);
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain \u00e9 \xF0\x9F\x98\x80"));
  for (std::string_view bad : {"\xff", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE2\x82"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad.size();
}

TEST(Text, ShellQuoteMakesOneWord) {
  EXPECT_EQ(shell_quote("plain"), "'plain'");
  EXPECT_EQ(shell_quote("it's $(x) `y` \"z\""), "'it'\\''s $(x) `y` \"z\"'");
  EXPECT_EQ(shell_quote(""), "''");
}

TEST(ErrorChain, OutermostFirst) {
  Error e("connection refused");
  e.context("sending").context("warm-up");
  EXPECT_EQ(e.message(), "warm-up");
  EXPECT_EQ(e.detail(), "warm-up: sending: connection refused");
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderAndCancelledOnesLeave) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(mutex.try_lock());

  std::vector<int> refused;
  auto waiter = [&](int id) -> asio::awaitable<void> {
    try {
      auto guard = co_await mutex.lock();
      order.push_back(id);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) refused.push_back(id);
    }
  };
  // Waiter 2 gives up after 10 ms, while the lock is still held.
  bool gave_up = false;
  auto impatient = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, std::chrono::milliseconds(10));
    co_await (waiter(2) || t.async_wait(asio::use_awaitable));
    gave_up = true;
  };
  asio::co_spawn(io, waiter(1), asio::detached);
  asio::co_spawn(io, impatient(), asio::detached);
  asio::co_spawn(io, waiter(3), asio::detached);
  // Runs until waiter 2 has left, however slow the machine.
  while (!gave_up) io.run_one();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(refused, std::vector<int>{2});  // a cancelled lock throws: no empty guard to use
  holder->reset();
  io.restart();
  // Ends as soon as nothing waits; a cancelled waiter left in the queue would take the lock
  // and hold waiter 3 back for good.
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(Channel, DeliversInOrderAcrossThreadsAndEndsWithTheSenders) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::make(io.get_executor());
  std::vector<int> got;
  asio::co_spawn(io, [&rx = rx, &got]() -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
  }, asio::detached);
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 10000; ++i) tx.send(i);
  });
  io.run();  // ends once the producer's sender is gone and the queue is drained
  producer.join();
  ASSERT_EQ(got.size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(got[i], i);
}

TEST(Channel, SendFailsOnceTheReceiverHasGone) {
  asio::io_context io;
  auto pair = Channel<int>::make(io.get_executor());
  auto tx = std::move(pair.first);
  { auto rx = std::move(pair.second); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Broadcast, WakesAWaitingReceiverFromAnotherThread) {
  asio::io_context io;
  Broadcast<int> b(1024);
  auto rx = b.subscribe(io.get_executor());
  std::vector<int> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto item = co_await rx.recv()) got.push_back(item->value);
  }, asio::detached);
  std::thread producer([&] {
    for (int i = 0; i < 500; ++i) b.send(i);
    b.close();
  });
  io.run();
  producer.join();
  ASSERT_EQ(got.size(), 500u);
  EXPECT_EQ(got.back(), 499);
}

TEST(LogLine, LongLinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kLines = 16;
  // The longest message that is not cut, in two-byte characters: about twice the pipe's atomic size.
  constexpr std::size_t kLength = kLogMessageChars;
  auto letter = [](int t) { return std::string{'\xc3', static_cast<char>(0xa0 + t)}; };  // à, á, â, ...
  StderrCapture capture;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&letter, t] {
      std::string message;
      for (std::size_t i = 0; i < kLength; ++i) message += letter(t);
      for (int i = 0; i < kLines; ++i) log_line(message);
    });
  for (auto& w : writers) w.join();
  log_line("");
  const std::string& text = capture.finish();

  std::vector<int> lines(kThreads);
  std::size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    std::string_view line(text.data() + start, nl - start);
    start = nl + 1;
    ASSERT_TRUE(line.starts_with("[zelvo] ")) << line.substr(0, 40);
    line.remove_prefix(8);
    if (line.empty()) continue;  // the empty message: the prefix and a line feed
    ASSERT_EQ(line.size(), 2 * kLength);
    int t = static_cast<unsigned char>(line[1]) - 0xa0;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    const std::string one = letter(t);
    for (std::size_t i = 0; i < line.size(); i += 2) ASSERT_EQ(line.substr(i, 2), one) << "two lines interleaved";
    ++lines[t];
  }
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(lines, std::vector<int>(kThreads, kLines));
  EXPECT_TRUE(text.ends_with("[zelvo] \n"));
}

TEST(SpawnTask, AFailureIsLoggedOnceWithTheTaskName) {
  StderrCapture capture;
  {
    asio::io_context io;
    spawn_task(io.get_executor(), "answer loop", []() -> asio::awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    }());
    spawn_task(io.get_executor(), "sender", []() -> asio::awaitable<int> { co_return 1; }());
    spawn_task(io.get_executor(), "counter", []() -> asio::awaitable<int> {
      throw std::logic_error("no count");
      co_return 0;
    }());
    io.run();
  }
  EXPECT_EQ(capture.finish(), "[zelvo] answer loop: boom\n[zelvo] counter: no count\n");
}

TEST(Json, NestingPastTheLimitIsRefusedBeforeAnythingIsBuilt) {
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(parse_json(nested(kJsonDepthLimit, "[", "]")));
  EXPECT_TRUE(parse_json_unique_keys(nested(kJsonDepthLimit, "[", "]")));
  EXPECT_TRUE(parse_ordered_json(nested(kJsonDepthLimit - 1, "[", "]").insert(kJsonDepthLimit - 1, "{}")));
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> refused = {
      {"one level too deep", nested(kJsonDepthLimit + 1, "[", "]")},
      {"a million arrays", nested(1'000'000, "[", "]")},
      {"a million objects, never closed", std::string(1'000'000, '{')},
      {"objects in arrays", nested(kJsonDepthLimit / 2 + 1, "[{\"k\":", "}]")},
  };
  for (const auto& c : refused) {
    auto value = parse_json(c.text);
    ASSERT_FALSE(value) << c.what;
    EXPECT_EQ(value.error().message(), "nesting deeper than 64 levels") << c.what;
    auto unique = parse_json_unique_keys(c.text);
    ASSERT_FALSE(unique) << c.what;
    EXPECT_EQ(unique.error().message(), "nesting deeper than 64 levels") << c.what;
  }
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(parse_json("[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]"));
}

TEST(Json, NumbersTooLargeForADoubleAreInvalid) {
  for (const std::string& text : std::vector<std::string>{"1e999", "{\"a\":1e999}", "[1e400]", "-1e400", std::string(100000, '7')}) {
    auto value = parse_json(text);
    ASSERT_FALSE(value) << text.substr(0, 20);
    EXPECT_LE(value.error().message().size(), 200u);
    EXPECT_EQ(value.error().message().find("[json.exception"), std::string::npos);
  }
  EXPECT_EQ(parse_json("1e308").value(), 1e308);
  EXPECT_EQ(parse_json("18446744073709551615").value(), 18446744073709551615ull);
}

TEST(Json, ANulByteAnywhereIsRefused) {
  using namespace std::string_literals;
  for (const std::string& text : {"{\"pinned\":true}\0garbage"s, "[1,\0 2]"s, "\"a\0b\""s, "\0"s}) {
    auto value = parse_json(text);
    ASSERT_FALSE(value) << escape_controls(text);
    EXPECT_TRUE(value.error().message().starts_with("a NUL byte at offset")) << value.error().message();
    EXPECT_FALSE(parse_json_unique_keys(text)) << escape_controls(text);
    EXPECT_FALSE(parse_ordered_json(text)) << escape_controls(text);
  }
}

TEST(Text, LogValuesAreEscapedAndCut) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain é text", "plain é text"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[31mred\x7f", "\\u001b[31mred\\u007f"},
      {"next\xC2\x85line\xE2\x80\xA8", "next\\u0085line\\u2028"},
      {"bad \xFF byte", "bad \xFF byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
  EXPECT_EQ(cut_text("short", 5), "short");
  EXPECT_EQ(cut_text("ééé", 2), "éé\u2026 (1 more characters)");
}

TEST(Files, FoldersAndStateFilesArePrivate) {
  const auto root = zelvo::testing::temp_folder();
  const mode_t old_mask = ::umask(022);
  auto mode = [](const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  // The umask neither opens a new folder to others nor closes it to its owner.
  for (mode_t mask : {000, 0700, 022}) {
    ::umask(mask);
    const auto base = root / fmt::format("u{:o}", mask);
    ASSERT_TRUE(create_folders(base / "b/c/"));
    for (const auto& p : {base, base / "b", base / "b/c"}) EXPECT_EQ(mode(p), 0700u) << p << " umask " << std::oct << mask;
  }
  ASSERT_TRUE(create_folders(root / "a"));
  ASSERT_TRUE(write_file_atomic(root / "a/state.json", "{}\n"));
  EXPECT_EQ(mode(root / "a/state.json"), 0600u);
  std::ofstream(root / "file") << "x";
  auto blocked = create_folders(root / "file/sub");
  ASSERT_FALSE(blocked);

  // Only a folder others can reach is changed; the owner's own bits stay.
  const std::vector<std::pair<mode_t, std::optional<unsigned>>> cases = {
      {0755, 0755}, {0701, 0701}, {0770, 0770}, {0500, std::nullopt}, {0700, std::nullopt}};
  for (auto [before, reported] : cases) {
    auto folder = root / fmt::format("m{:o}", before);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), before), 0);
    auto changed = make_folder_private(folder);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, reported) << std::oct << before;
    EXPECT_EQ(mode(folder), before & 0700) << std::oct << before;
    ::chmod(folder.c_str(), 0700);
  }
  ::umask(old_mask);
}

// Two pages may toggle the same setting at once: each write of a file must finish whole and on
// its own, never through another write's temporary file.
TEST(Files, WritesOfOneFileAtTheSameTimeEachSucceedWhole) {
  zelvo::testing::TempFolder dir;
  auto file = dir.path / "state.json";
  std::vector<std::string> contents;
  for (int t = 0; t < 4; t++) contents.push_back(std::string(100 + 50 * t, static_cast<char>('a' + t)));
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; i++)
        if (!write_file_atomic(file, contents[t])) failed++;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed.load(), 0);
  auto text = read_file(file);
  ASSERT_TRUE(text);
  EXPECT_NE(std::find(contents.begin(), contents.end(), *text), contents.end()) << text->substr(0, 80);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1) << "no temporary file is left";
}

// Saves that wait behind a slow write: the last one asked for is the one written, and each
// caller is told the result of that write.
TEST(Files, SavesQueuedBehindAHeldWriteEndWithTheLastOnDisk) {
  zelvo::testing::TempFolder dir;
  const auto file = dir.path / "state.json";
  zelvo::testing::HeldSave earlier(file, "0\n");
  boost::asio::io_context io;
  std::vector<std::optional<Result<>>> results(2);
  for (int i = 0; i < 2; i++)
    boost::asio::co_spawn(io, save_state_file_reported(file, fmt::format("{}\n", i + 1)),
                          [&, i](std::exception_ptr, Result<> r) { results[i] = std::move(r); });
  io.poll();  // both are asked for while the first write is held
  earlier.end();
  io.run();
  flush_state_files(std::chrono::seconds(10));
  EXPECT_EQ(read_file(file).value_or(""), "2\n");
  for (const auto& r : results) {
    ASSERT_TRUE(r) << "a caller was never told";
    EXPECT_TRUE(*r);
  }
}

// An exception while a save's bytes are made is that save's failure, told to its caller; the
// file's saves go on, and the next one is written.
TEST(Files, AnExceptionInASaveFailsThatSaveOnly) {
  zelvo::testing::TempFolder dir;
  const auto file = dir.path / "state.json";
  boost::asio::io_context io;
  std::optional<Result<>> thrown, next;
  StateText render = []() -> std::string { throw std::runtime_error("no bytes today"); };
  boost::asio::co_spawn(io, save_state_file_reported(file, std::move(render)),
                        [&](std::exception_ptr, Result<> r) { thrown = std::move(r); });
  io.run();
  ASSERT_TRUE(thrown);
  ASSERT_FALSE(*thrown);
  EXPECT_EQ(thrown->error().message(), "no bytes today");
  io.restart();
  boost::asio::co_spawn(io, save_state_file_reported(file, std::string("after\n")),
                        [&](std::exception_ptr, Result<> r) { next = std::move(r); });
  io.run();
  flush_state_files(std::chrono::seconds(10));  // the saves' thread has let go of `io` before it goes
  ASSERT_TRUE(next) << "the next save was never written";
  EXPECT_TRUE(*next);
  EXPECT_EQ(read_file(file).value_or(""), "after\n");
}

// A save of shared state waits behind the write under way and writes the state as its own
// write begins: a change made after the save was asked for, but before then, is in the file.
TEST(Files, AStateSaveWritesTheStateAsItsWriteBegins) {
  zelvo::testing::TempFolder dir;
  for (bool awaited : {false, true}) {
    SCOPED_TRACE(awaited ? "awaited" : "logged");
    const auto file = dir.path / (awaited ? "awaited.json" : "logged.json");
    zelvo::testing::HeldSave earlier(file, "0\n");
    std::atomic<int> state{1};
    StateText render = [&state] { return fmt::format("{}\n", state.load()); };
    boost::asio::io_context io;
    std::optional<Result<>> result;
    if (awaited) {
      boost::asio::co_spawn(io, save_state_file_reported(file, std::move(render)),
                            [&](std::exception_ptr, Result<> r) { result = std::move(r); });
      io.poll();  // runs up to the save being asked for
    } else {
      save_state_file(file, std::move(render));
    }
    state = 2;
    earlier.end();
    if (awaited) {
      io.run();
      ASSERT_TRUE(result);
      EXPECT_TRUE(*result);
    }
    flush_state_files(std::chrono::seconds(10));
    EXPECT_EQ(read_file(file).value_or(""), "2\n");
  }
}
