// The /pty session: the Claude Code terminal.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/sessions.hpp"

namespace zelvo {

namespace asio = boost::asio;

// The terminal arrives with the assistant session; until then an upgraded terminal socket
// is closed normally at once.
asio::awaitable<void> pty_session(WebSocket ws, std::shared_ptr<AppState> state) {
  co_await ws.async_close(beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
}

}  // namespace zelvo
