// The /ui session: the page's first texts, then every published event; its frames become
// commands. The session never answers a frame.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "app.hpp"
#include "server/sessions.hpp"
#include "util/awaitable.hpp"

namespace zelvo {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> forward_events(WebSocket& ws, Broadcast<EventText>::Receiver& receiver) {
  for (;;) {
    // A page that fell behind goes on with the oldest text still held.
    auto item = co_await receiver.recv();
    if (!item) break;
    auto [ec, n] = co_await ws.async_write(asio::buffer(*item->value), use_tuple);
    if (ec) {
      fail(ec, "/ui write");
      break;
    }
  }
  beast::get_lowest_layer(ws).socket().close();  // ends the reader too
}

asio::awaitable<void> read_commands(WebSocket& ws, std::shared_ptr<AppState> state) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec) {
      fail(ec, "/ui read");
      break;
    }
    if (ws.got_text()) {
      auto data = buffer.cdata();
      std::string frame(static_cast<const char*>(data.data()), data.size());
      buffer.consume(buffer.size());
      co_await state->commands.dispatch(state, frame);
    } else {
      buffer.consume(buffer.size());  // binary frames mean nothing here
    }
  }
}

}  // namespace

asio::awaitable<void> ui_session(WebSocket ws, std::shared_ptr<AppState> state) {
  auto ex = co_await asio::this_coro::executor;
  auto subscription = state->hub.subscribe(ex);
  ws.text(true);
  for (const auto& text : subscription.first) {
    auto [ec, n] = co_await ws.async_write(asio::buffer(*text), use_tuple);
    if (ec) co_return fail(ec, "/ui write");
  }
  co_await (read_commands(ws, state) || forward_events(ws, subscription.receiver));
}

}  // namespace zelvo
