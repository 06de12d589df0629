// The /pty session: the Claude Code terminal's scrollback, then its live output; the page's
// keystrokes and size changes go into it.
#include <algorithm>
#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "app.hpp"
#include "server/limits.hpp"
#include "server/sessions.hpp"
#include "util/awaitable.hpp"
#include "util/own_allocator.hpp"
#include "util/wake.hpp"

namespace zelvo {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {


// A size field: a JSON non-negative integer taken modulo 65536, else the default.
std::uint16_t size_field(const json& object, const char* key, std::uint16_t fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_number_unsigned()) return static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint16_t>(it->get<std::int64_t>() & 0xFFFF);
  return fallback;
}

}  // namespace

// A whole message always finds room in the terminal's input once it drains.
static_assert(kPtyMessageLimit <= TerminalInput::kLimit);

// What the /pty pages may hold together for a terminal that does not read, and what a page
// past it is told as its connection closes.
constexpr std::size_t kPtyWaitingLimit = 64 * 1024 * 1024;
constexpr char kPtyRefusal[] = "Claude is not reading what is typed: this input was not sent";

asio::awaitable<void> handle_pty_frame(std::shared_ptr<TerminalSession> terminal, bool text, std::string frame) {
  if (!terminal) co_return;  // no terminal runs: keystrokes and sizes are lost
  if (!text) {
    co_await write_to_terminal(*terminal, std::move(frame));
    co_return;
  }
  auto value = parse_json(frame);
  if (!value || !value->is_object() || string_field(*value, "type") != "resize") co_return;
  resize_terminal(*terminal, size_field(*value, "rows", 30), size_field(*value, "cols", 100));
}

namespace {

// A page that keeps pasting while Claude Code does not read is refused past this.
static_assert(kPtyMessageLimit <= kPtyWaitingLimit);

// Large pastes land in the allocator's arenas, which keep freed memory for reuse: a page
// that sent a frame this large gives it back to the system as it goes.
constexpr std::size_t kPtyTrimAfter = 1024 * 1024;

struct PtyFrame {
  bool text = false;
  std::string bytes;
};

// Everything below runs on the session's strand.
struct PtyConnection {
  WebSocket& ws;
  AppState& state;
  TerminalSlot::Watcher watcher;
  std::shared_ptr<TerminalSession> attached;
  // The page's frames not yet handed to the terminal, oldest first, and their bytes, which
  // count in what all pages hold.
  std::deque<PtyFrame> waiting;
  std::size_t held = 0;
  std::size_t most = 0;  // its largest frame
  Wake more;
  bool refused = false;

  PtyConnection(WebSocket& ws, AppState& state, asio::any_io_executor ex)
      : ws(ws), state(state), watcher(state.assistant->session.watch(ex)), more(ex) {}
  // A page that goes takes what it had not typed with it.
  ~PtyConnection() { state.pty_waiting.fetch_sub(held); }

  bool hold(std::size_t size) {
    auto total = state.pty_waiting.load();
    do {
      if (total + size > kPtyWaitingLimit) return false;
    } while (!state.pty_waiting.compare_exchange_weak(total, total + size));
    held += size;
    return true;
  }

  void release(std::size_t size) {
    held -= size;
    state.pty_waiting.fetch_sub(size);
  }

  // Reads on while frames wait for the terminal, so a page that closes ends its session at once.
  asio::awaitable<void> read_frames() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (ec) co_return fail(ec, "/pty read");
      auto data = buffer.cdata();
      std::string frame(static_cast<const char*>(data.data()), data.size());
      buffer.consume(buffer.size());
      most = std::max(most, frame.size());
      if (!attached) continue;  // no terminal runs: keystrokes and sizes are lost
      if (!hold(frame.size())) {
        refused = true;
        co_return;
      }
      waiting.push_back(PtyFrame{ws.got_text(), std::move(frame)});
      more.notify();
    }
  }

  // Hands the waiting frames to the terminal in order, each once the terminal has room.
  asio::awaitable<void> type_frames() {
    for (;;) {
      while (waiting.empty())
        if (!co_await more.wait()) co_return;
      auto frame = std::move(waiting.front());
      waiting.pop_front();
      auto size = frame.bytes.size();
      co_await handle_pty_frame(attached, frame.text, std::move(frame.bytes));
      release(size);
    }
  }

  asio::awaitable<bool> send(std::string_view bytes) {
    auto [ec, n] = co_await ws.async_write(asio::buffer(bytes.data(), bytes.size()), use_tuple);
    fail(ec, "/pty write");
    co_return !ec;
  }

  // Waits for a terminal, attaches to it, and forwards its output until it is replaced.
  asio::awaitable<void> follow_terminal() {
    while (!watcher.current())
      if (!co_await watcher.changed()) co_return;
    attached = watcher.current();
    auto ex = co_await asio::this_coro::executor;
    auto view = attach_viewer(*attached, ex);
    if (!view.scrollback.empty() && !co_await send(view.scrollback)) co_return;
    for (;;) {
      auto next = co_await (view.receiver.recv() || watcher.changed());
      // After every wake: the losing branch may have taken the change's wake-up with it.
      // A new terminal, or none: the page reconnects.
      if (next.index() == 1 || watcher.moved()) co_return;
      auto& item = std::get<0>(next);
      if (!item) co_return;  // the terminal is gone
      if (!co_await send(*item->value)) co_return;
    }
  }
};

}  // namespace

asio::awaitable<void> pty_session(WebSocket ws, std::shared_ptr<AppState> state) {
  ws.binary(true);
  // No co_await inside a brace initializer, and no closure or aggregate written as a
  // prvalue argument to a coroutine inside a co_await: GCC 12 destroys those temporaries
  // twice. Name them first and move them in; f(co_await x) and T t(co_await x) are fine.
  auto ex = co_await asio::this_coro::executor;
  bool refused = false;
  std::size_t most = 0;
  {
    PtyConnection connection(ws, *state, ex);
    co_await (connection.read_frames() || connection.type_frames() || connection.follow_terminal());
    refused = connection.refused;
    most = connection.most;
  }
  // Once its frames are gone with it.
  if (most >= kPtyTrimAfter) give_back_free_memory();
  if (refused) {
    // Said once the other branches have ended, so no write of the page's output is in flight.
    beast::websocket::close_reason reason(beast::websocket::close_code::try_again_later, kPtyRefusal);
    co_await ws.async_close(reason, use_tuple);
  }
}

}  // namespace zelvo
