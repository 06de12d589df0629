// The /ext session: the browser extension's caption and status messages. It only reads.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app.hpp"
#include "pipeline/captions.hpp"
#include "pipeline/extensions.hpp"
#include "server/sessions.hpp"
#include "util/awaitable.hpp"
#include "util/scope_exit.hpp"

namespace zelvo {

namespace asio = boost::asio;

namespace {

bool is_keep_alive(const json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("type");
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == "ping";
}

// While the audio helper is the caption source, an extension is neither counted nor heard.
asio::awaitable<void> drop_frames(WebSocket& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec) co_return fail(ec, "/ext read");
    buffer.consume(buffer.size());
  }
}

}  // namespace

asio::awaitable<void> ext_session(WebSocket ws, std::shared_ptr<AppState> state) {
  if (audio_mode(*state->audio) == "audio") {
    co_await drop_frames(ws);
    co_return;
  }
  const std::uint64_t link = open_extension_link(state);
  // Closed however the session ends. A cancelled session's next wait would throw, so the close
  // runs as a coroutine of its own; not a listed task, since the exit cancels those, even one
  // that starts after it.
  ScopeExit close_link(
      [state, link] { asio::co_spawn(state->executor(), close_extension_link(state, link), asio::detached); });
  beast::flat_buffer buffer;
  for (;;) {
    // A read error ends the connection exactly like a clean close (and, unless it is one of
    // the normal endings, says why in the log).
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec) {
      fail(ec, "/ext read");
      break;
    }
    if (!ws.got_text()) {
      buffer.consume(buffer.size());
      continue;
    }
    auto data = buffer.cdata();
    auto message = parse_json(std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer.consume(buffer.size());
    if (!message || is_keep_alive(*message)) continue;
    // Named: an aggregate written in the call would be destroyed twice (GCC 12).
    CaptionSource source{link};
    co_await handle_caption_message(state, *message, source);
  }
}

}  // namespace zelvo
