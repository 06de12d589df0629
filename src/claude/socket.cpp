// Cross-session messaging: the application's socket, deliveries and the wire formats.
#include "claude/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "app.hpp"
#include "claude/assistant.hpp"
#include "util/accept.hpp"
#include "util/awaitable.hpp"
#include "util/json.hpp"
#include "util/lines.hpp"
#include "util/log.hpp"
#include "util/task.hpp"
#include "util/text.hpp"

namespace zelvo {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

// Carries messages between sessions over local stream sockets, one JSON object per line. Outgoing
// text is wrapped in an envelope, put into a message line and sent on a fresh connection by a
// coroutine that races the whole exchange against a timer. Incoming connections are accepted in a
// loop, and each gets its own reader, which splits the bytes into lines, takes the envelope off
// and hands the content to the assistant. Both directions compare the peer's user with ours before
// any payload moves.
constexpr std::string_view kOpenPrefix = "<cross-session-message";
constexpr std::string_view kClosePrefix = "</cross-session-message";
constexpr std::string_view kCloseTag = "</cross-session-message>";

// `substr` shortens the piece at the end of the text, so a tail shorter than the prefix is
// compared as it is; `at` must not exceed the text's size, or `substr` throws.
bool matches_ignoring_case(std::string_view text, std::size_t at, std::string_view lower) {
  return equals_ignoring_ascii_case(text.substr(at, lower.size()), lower);
}

// The text without Unicode white space at its end.
std::string_view trim_end(std::string_view s) {
  // The added x shields the end from trimming, so the size lost is the leading blank alone. For "
  // a " the probe shrinks from 4 to 3, lead is 1, and 1 + 1 keeps " a".
  std::string probe(s);
  probe += 'x';
  std::size_t lead = s.size() - (trim_space(probe).size() - 1);
  return s.substr(0, lead + trim_space(s).size());
}

// The kernel supplies these credentials, so the peer can't choose them. A failed lookup counts as
// a stranger.
bool peer_is_our_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

asio::awaitable<void> read_messaging_connection(std::shared_ptr<Assistant> assistant, local::socket socket) {
  char buf[8192];
  // A peer that never ends its line cannot make us hold unbounded memory.
  LineBuffer lines(kIncomingLineLimit);
  // False ends the connection and is returned only for invalid UTF-8. Lines that aren't JSON
  // objects of type "user" are skipped, and reading goes on.
  auto handle_line = [&](std::string_view line) {
    if (!is_valid_utf8(line)) return false;
    auto value = parse_json(line);
    if (!value || !value->is_object() || string_field(*value, "type") != "user") return true;
    std::string content;
    auto message = value->find("message");
    if (message != value->end() && message->is_object()) content = string_field(*message, "content");
    take_answer(*assistant, unwrap_envelope(content));
    return true;
  };
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
    if (ec == asio::error::interrupted) continue;
    if (ec) {
      // At a regular end, a last line without its line feed still counts; after another error the
      // unfinished rest is dropped.
      if (ec == asio::error::eof)
        if (auto last = lines.rest()) handle_line(*last);
      co_return;
    }
    lines.append(std::string_view(buf, n));
    // Complete lines are handled before the overflow check, so those that arrived ahead of an
    // overlong one aren't lost.
    while (auto line = lines.next())
      if (!handle_line(*line)) co_return;
    if (lines.overflowed()) co_return;
  }
}

}  // namespace

// Keeps a closing tag inside the text from ending the envelope early: "</cross-session-message"
// becomes "<\/cross-session-message", in its original letter case. The prefix is matched without
// its ">", so a tag with blanks before the ">" is caught too. Unwrapping doesn't take the
// backslash out again.
std::string escape_envelope_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<' && matches_ignoring_case(text, i, kClosePrefix)) {
      out += "<\\";
      out.append(text.substr(i + 1, kClosePrefix.size() - 1));
      i += kClosePrefix.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string wrap_envelope(std::string_view address, std::string_view text) {
  std::string out = "<cross-session-message from=\"";
  out += address;
  out += "\" from-name=\"zelvo\" from-mode=\"prompting\">\n";
  out += escape_envelope_text(text);
  out += "\n";
  out += kCloseTag;
  return out;
}

// Content without both the opening and the closing tag comes back unchanged. Only one line feed is
// removed on each side, matching the ones wrapping adds, so the text's own blank lines survive.
std::string unwrap_envelope(std::string_view content) {
  if (!content.starts_with(kOpenPrefix)) return std::string(content);
  auto gt = content.find('>', kOpenPrefix.size());
  if (gt == std::string_view::npos) return std::string(content);
  auto after = content.substr(gt + 1);
  auto trimmed = trim_end(after);
  if (!trimmed.ends_with(kCloseTag)) return std::string(content);
  auto inner = trimmed.substr(0, trimmed.size() - kCloseTag.size());
  if (inner.starts_with('\n')) inner.remove_prefix(1);
  if (inner.ends_with('\n')) inner.remove_suffix(1);
  return std::string(inner);
}

// JSON escapes line feeds inside strings, so the one added here is the only one and ends the line.
std::string auth_line(std::string_view token) {
  return dump_compact(json{{"token", token}, {"type", "auth"}}) + "\n";
}

std::string message_line(std::string_view address, std::string_view text, std::string_view msg_id) {
  json line{{"from", address},
            {"message", {{"content", wrap_envelope(address, text)}, {"role", "user"}}},
            {"msgV", 1},
            {"msg_id", msg_id},
            {"priority", "next"},
            {"type", "user"}};
  return dump_compact(line) + "\n";
}

namespace {

// On a strand of its own, so the deadline and the socket's steps never run at once.
asio::awaitable<Result<>> deliver_on_strand(std::string socket_path, std::string bytes,
                                            std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  local::socket socket(ex);
  local::endpoint endpoint;
  // The endpoint's constructor throws when the path doesn't fit a socket address; it is turned
  // into an ordinary failure here.
  try {
    endpoint = local::endpoint(socket_path);
  } catch (const boost::system::system_error& e) {
    co_return failure(e.code().message());
  }
  boost::system::error_code open_ec;
  // Opened before the connect so that close-on-exec is already set when the connection exists.
  socket.open(local(), open_ec);
  if (open_ec) co_return failure(open_ec.message());
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  // Captures locals by reference, which holds because the `||` below waits for both sides to
  // finish before this frame goes on.
  auto exchange = [&]() -> asio::awaitable<Result<>> {
    auto [connect_ec] = co_await socket.async_connect(endpoint, use_tuple);
    if (connect_ec) co_return failure(connect_ec.message());
    // Only a listener of our own user may read what we say (and the token we present).
    if (!peer_is_our_user(socket.native_handle()))
      co_return failure("the session's socket belongs to another user");
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
    if (write_ec) co_return failure(write_ec.message());
    boost::system::error_code ec;
    socket.shutdown(local::socket::shutdown_send, ec);
    // The peer may have hung up once it had the bytes, so a socket no longer connected isn't a
    // failure.
    if (ec && ec != asio::error::not_connected) co_return failure(ec.message());
    co_return Result<>{};
  };
  // A session that neither accepts nor reads must not hold the sender (and its lines) for good.
  asio::steady_timer deadline(ex);
  deadline.expires_after(limit);
  // Whichever side ends first cancels the other: index 0 is the exchange with its own result,
  // index 1 the deadline.
  auto outcome = co_await (exchange() || deadline.async_wait(use_tuple));
  boost::system::error_code ignored;
  socket.close(ignored);
  if (outcome.index() == 1)
    co_return failure(fmt::format("the session's socket took no message within {:g} s", limit.count() / 1000.0));
  co_return std::get<0>(std::move(outcome));
}

}  // namespace

asio::awaitable<Result<>> deliver_to_socket(std::string socket_path, std::string bytes,
                                            std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  // The delivery ends within its own time limit.
  co_return co_await await_uncancelled(asio::make_strand(ex),
                                       deliver_on_strand(std::move(socket_path), std::move(bytes), limit));
}

asio::awaitable<void> serve_messaging_listener(std::shared_ptr<Assistant> assistant, UniqueFd listener) {
  auto ex = co_await asio::this_coro::executor;
  local::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(local(), listener.get(), ec);
  if (ec) {
    log_line("messaging socket: " + ec.message());
    co_return;
  }
  // The acceptor owns the descriptor from here on; without the release it would be closed twice.
  // When `assign` fails, the listener still owns it.
  listener.release();
  struct Hooks {
    std::shared_ptr<Assistant> assistant;
    asio::any_io_executor ex;
    std::string_view where = "messaging socket";
    // The connections share the listener's strand, so replies are taken in the order read.
    asio::any_io_executor socket_executor() { return ex; }
    bool stopping() { return false; }
    void make_room() {}
    void serve(local::socket socket) {
      if (!peer_is_our_user(socket.native_handle())) return;  // closed unread
      // Spawned rather than awaited, so a slow peer doesn't hold up the accept loop. Each reader
      // gets its own share of the assistant.
      spawn_task(ex, "messaging connection", read_messaging_connection(assistant, std::move(socket)));
    }
  } hooks{std::move(assistant), ex};
  co_await accept_connections(acceptor, hooks);
}

asio::awaitable<void> serve_messaging_socket(std::shared_ptr<AppState> state, UniqueFd listener) {
  co_await serve_messaging_listener(state->assistant, std::move(listener));
}

}  // namespace zelvo
