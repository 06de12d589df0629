// The /ext session while the audio helper is the caption source: an extension that connects
// then is neither counted nor heard. No operation sets that mode yet, so only this test can.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "server/sessions.hpp"
#include "server_fixture.hpp"

using namespace zelvo;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

struct ExtServerTest : zelvo::testing::ServerFixture {
  // One extension connection: connects, sends the frames and closes cleanly, which the
  // session sees only after it has read every frame before the close.
  void extension_visit(const std::vector<std::string>& frames) {
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
      req.set(beast::http::field::origin, "chrome-extension://" + std::string(EXTENSION_ID));
    }));
    ws.handshake(host(), "/ext");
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

namespace {

// One /ext session served straight from an acceptor of the test's, so the test can cancel it
// as the exit cancels every task.
asio::awaitable<void> serve_one_extension(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<AppState> state) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  WebSocket ws(beast::tcp_stream(std::move(socket)));
  co_await ws.async_accept(asio::use_awaitable);
  co_await ext_session(std::move(ws), std::move(state));
}

}  // namespace

TEST_F(ExtServerTest, ACancelledSessionStillClosesItsLink) {
  auto receiver = state->hub.subscribe(runtime.executor()).receiver;
  asio::ip::tcp::acceptor acceptor(runtime.io(), {asio::ip::make_address("127.0.0.1"), 0});
  auto strand = asio::make_strand(runtime.executor());
  asio::cancellation_signal cancel;
  auto served = asio::co_spawn(strand, serve_one_extension(acceptor, state),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));

  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect(acceptor.local_endpoint());
  ws.handshake(host(), "/ext");
  ws.write(asio::buffer(std::string(R"({"type":"status","inCall":true,"captions":true})")));
  auto in_call = asio::co_spawn(runtime.executor(), collect(receiver, 2), asio::use_future);
  ASSERT_EQ(in_call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(in_call.get()[1], json::parse(R"({"type":"meet","inCall":true,"captions":true,"app":null})"));

  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The page learns that the extension and its call are gone.
  auto closed = asio::co_spawn(runtime.executor(), collect(receiver, 2), asio::use_future);
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the link was never closed";
  auto events = closed.get();
  EXPECT_EQ(events[0], json::parse(R"({"type":"ext","connected":false})"));
  EXPECT_EQ(events[1]["type"], "meet");
  EXPECT_EQ(events[1]["inCall"], false);
}
