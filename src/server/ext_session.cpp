// The /ext session: the browser extension's messages.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/sessions.hpp"

namespace zelvo {

namespace asio = boost::asio;

// The extension's protocol arrives with the caption handler; until then an upgraded
// extension socket is closed normally at once.
asio::awaitable<void> ext_session(WebSocket ws, std::shared_ptr<AppState> state) {
  co_await ws.async_close(beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
}

}  // namespace zelvo
