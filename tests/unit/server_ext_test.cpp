// The /ext session while the audio helper is the caption source: an extension that connects
// then is neither counted nor heard. No operation sets that mode yet, so only this test can.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app.hpp"
#include "claude_fixture.hpp"
#include "server/access.hpp"
#include "server/listener.hpp"

using namespace zelvo;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

struct ExtServerTest : ::testing::Test {
  HeadlessShell shell;
  Runtime runtime{2};
  std::filesystem::path root = zelvo::testing::temp_folder("zelvo-ext-");
  std::shared_ptr<AppState> state = std::make_shared<AppState>(shell, runtime, root, root / "Zelvo", false);
  std::uint16_t port = 0;

  void SetUp() override {
    ASSERT_TRUE(init_token());
    state->audio = make_audio_state(root);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd.get(), 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    spawn_server(state, std::move(fd));
  }
  void TearDown() override {
    runtime.stop();
    std::filesystem::remove_all(root);
  }

  // One extension connection: connects, sends the frames and closes cleanly, which the
  // session sees only after it has read every frame before the close.
  void extension_visit(const std::vector<std::string>& frames) {
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
      req.set(beast::http::field::origin, "chrome-extension://" + std::string(EXTENSION_ID));
    }));
    // The host check wants the application's own port, whatever listener served us.
    ws.handshake("127.0.0.1:" + std::to_string(PORT()), "/ext");
    for (const auto& frame : frames) ws.write(asio::buffer(frame));
    ws.close(beast::websocket::close_code::normal);
  }
};

asio::awaitable<std::vector<json>> collect(Broadcast<EventText>::Receiver& receiver, std::size_t count) {
  std::vector<json> events;
  while (events.size() < count) {
    auto item = co_await receiver.recv();
    if (!item) break;
    events.push_back(json::parse(*item->value));
  }
  co_return events;
}

}  // namespace

TEST_F(ExtServerTest, AudioModeLeavesAnExtensionUncountedAndUnheard) {
  auto receiver = state->hub.subscribe(runtime.executor()).receiver;
  state->audio->status.with([](AudioStatus& s) { s.mode = "audio"; });
  extension_visit({R"({"type":"status","inCall":true,"captions":true})",
                   R"({"type":"partial","speaker":"Ana","text":"unheard"})"});

  // A counted connection afterwards shows what a counted one publishes, and nothing else came.
  state->audio->status.with([](AudioStatus& s) { s.mode = "extension"; });
  extension_visit({R"({"type":"partial","speaker":"Ana","text":"heard"})"});
  auto collected = asio::co_spawn(runtime.executor(), collect(receiver, 4), asio::use_future);
  ASSERT_EQ(collected.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto events = collected.get();
  EXPECT_EQ(events[0], json::parse(R"({"type":"ext","connected":true})"));
  EXPECT_EQ(events[1]["text"], "heard");
  EXPECT_EQ(events[2], json::parse(R"({"type":"ext","connected":false})"));
  EXPECT_EQ(events[3]["type"], "meet");
  EXPECT_FALSE(receiver.try_recv());
}
