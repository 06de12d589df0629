// The messaging wire formats (envelope, escaping, unwrapping, the delivery lines) and the delivery.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "claude/socket.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

using namespace zelvo;

// Checks the message format as plain strings first, then sends bytes through a real Unix socket.
// The envelope tests cover escaping, wrapping and unwrapping, and the delivery lines show the
// wrapped text once more inside JSON. For the delivery, deliver runs the coroutine in the test's
// thread while a Listener holds the other end, either reading on a thread of its own or leaving
// the bytes unread. That gives one transfer that completes and one that runs into its time limit.
TEST(ClaudeEnvelope, EscapingOfTheClosingTag) {
  // The backslash goes in wherever "</" and the full tag name follow each other, in any letter
  // case and even without the ">". The text's own case is kept. A name cut short or an opening tag
  // passes unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"  spaced \n", "  spaced \n"},
      {"a</cross-session-message>b", "a<\\/cross-session-message>b"},
      {"</CROSS-Session-MESSAGE", "<\\/CROSS-Session-MESSAGE"},
      {"</cross-session-message</cross-session-message", "<\\/cross-session-message<\\/cross-session-message"},
      {"<</cross-session-messag", "<</cross-session-messag"},
      {"<cross-session-message", "<cross-session-message"},
      {"</cross-s\xC3\xA9ssion-message", "</cross-s\xC3\xA9ssion-message"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_envelope_text(in), out) << in;
}

TEST(ClaudeEnvelope, WrapAndUnwrap) {
  EXPECT_EQ(wrap_envelope("uds:/tmp/cc-socks/1.sock", "hi"),
            "<cross-session-message from=\"uds:/tmp/cc-socks/1.sock\" from-name=\"zelvo\" from-mode=\"prompting\">\nhi\n"
            "</cross-session-message>");
  // At most one newline is taken off at each end, so "\n\ntwo\n\n" keeps one on both sides. White
  // space after the closing tag is ignored, even the wide Unicode space. Without a closing tag, or
  // with the opening tag in another case, the text comes back as it was.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no envelope", "no envelope"},
      {"<cross-session-message from=\"x\">\ntext\n</cross-session-message>\n\n", "text"},
      {"<cross-session-message>\n\ntwo\n\n</cross-session-message>", "\ntwo\n"},
      {"<cross-session-message from=\"x\">text</cross-session-message>\u2003", "text"},
      {"<cross-session-message from=\"x\">\ntext", "<cross-session-message from=\"x\">\ntext"},
      {"<cross-session-message from=\"x\"", "<cross-session-message from=\"x\""},
      {"<Cross-session-message>\nx\n</cross-session-message>", "<Cross-session-message>\nx\n</cross-session-message>"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unwrap_envelope(in), out) << in;
  auto text = "{\"skip\":true}";
  EXPECT_EQ(unwrap_envelope(wrap_envelope("uds:/a", text)), text);
}

TEST(ClaudeEnvelope, DeliveryLines) {
  EXPECT_EQ(auth_line("abc\"d"), "{\"token\":\"abc\\\"d\",\"type\":\"auth\"}\n");
  auto line = message_line("uds:/tmp/cc-socks/9.sock", "Me: caf\xC3\xA9?\n\"q\"\x01", "1f0e");
  EXPECT_EQ(line,
            "{\"from\":\"uds:/tmp/cc-socks/9.sock\",\"message\":{\"content\":\"<cross-session-message "
            "from=\\\"uds:/tmp/cc-socks/9.sock\\\" from-name=\\\"zelvo\\\" from-mode=\\\"prompting\\\">\\nMe: "
            "caf\xC3\xA9?\\n\\\"q\\\"\\u0001\\n</cross-session-message>\",\"role\":\"user\"},\"msgV\":1,\"msg_id\":\"1f0e\","
            "\"priority\":\"next\",\"type\":\"user\"}\n");
}

namespace {

// A listener that takes connections into its backlog and never accepts or reads one; or, with
// `reader`, one that reads everything sent to it.
struct Listener {
  std::filesystem::path path = zelvo::testing::temp_folder() / "s.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::thread reader;
  std::string received;

  explicit Listener(bool reads) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies one byte less than the field holds. The structure was zeroed, so the path always ends
    // in a zero byte.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Fatal assertions return from the function and can't be used in a constructor, so a failure
    // here is recorded and the set-up goes on.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The backlog lets a connect succeed without any accept, so a sender gets as far as writing
    // even when nothing reads.
    EXPECT_EQ(::listen(fd, 4), 0);
    if (reads)
      reader = std::thread([this] {
        int c = ::accept(fd, nullptr, nullptr);
        char buf[65536];
        // Ends when read gives 0, once the sender has closed its side, or a negative value on an
        // error.
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
        ::close(c);
      });
  }
  ~Listener() {
    // Destroying a thread that is still joinable would end the program. The reader waits in
    // accept, so a reading listener needs one connection or this join never returns.
    if (reader.joinable()) reader.join();
    ::close(fd);
  }
};

// The outer optional stays empty when the delivery has not ended in time. The inner Result tells
// whether an ended delivery succeeded.
std::optional<Result<>> deliver(const std::string& path, std::string bytes, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  std::optional<Result<>> result;
  boost::asio::co_spawn(io, deliver_to_socket(path, std::move(bytes), limit),
                        [&](std::exception_ptr, Result<> r) { result = std::move(r); });
  // Returns as soon as no work is left, so a quick delivery does not use up the ten seconds.
  io.run_for(std::chrono::seconds(10));  // a delivery that hangs fails here, not at a time-out
  return result;
}

}  // namespace

TEST(ClaudeDelivery, ASessionThatTakesNothingFailsTheDeliveryAtTheLimit) {
  // Far more than the socket buffers hold, so the write waits for a reader that never comes.
  const std::string big(16 << 20, 'x');
  {
    Listener stalled(false);
    auto started = std::chrono::steady_clock::now();
    auto result = deliver(stalled.path, big, std::chrono::milliseconds(300));
    ASSERT_TRUE(result) << "the delivery did not end";
    ASSERT_FALSE(*result);
    // The limit of 300 ms appears in the message as seconds.
    EXPECT_EQ(result->error().message(), "the session's socket took no message within 0.3 s");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  Listener reading(true);
  auto result = deliver(reading.path, big, std::chrono::seconds(10));
  ASSERT_TRUE(result && *result) << (result ? result->error().message() : "the delivery did not end");
  // The reader fills received without a lock, so it may be read only after this join. The
  // listener's destructor then finds nothing left to join.
  reading.reader.join();
  EXPECT_EQ(reading.received.size(), big.size());
}
