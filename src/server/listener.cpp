// The HTTP and WebSocket server: accept loop, request routing, static routes and upgrades.
#include "server/listener.hpp"

#include <sys/socket.h>

#include <chrono>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "app.hpp"
#include "embedded.hpp"
#include "server/access.hpp"
#include "server/api.hpp"
#include "server/limits.hpp"
#include "server/peer_user.hpp"
#include "server/sessions.hpp"
#include "util/accept.hpp"
#include "util/awaitable.hpp"
#include "util/blocking.hpp"
#include "util/log.hpp"
#include "util/own_allocator.hpp"
#include "util/runtime.hpp"
#include "util/scope_exit.hpp"
#include "util/task.hpp"

namespace zelvo {

namespace asio = boost::asio;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

// A reply's body: its own text, or bytes built into the program, which are sent as they lie,
// without a copy per request, however many replies wait for readers that never read.
struct ReplyBody {
  struct value_type {
    std::string text;
    std::optional<std::string_view> constant;
    std::string_view bytes() const { return constant ? *constant : std::string_view(text); }
  };
  static std::uint64_t size(const value_type& body) { return body.bytes().size(); }
  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : bytes_(body.bytes()) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      return {{const_buffers_type(bytes_.data(), bytes_.size()), false}};
    }

   private:
    std::string_view bytes_;
  };
};
using Response = http::response<ReplyBody>;

namespace {

std::optional<std::string_view> raw_header(const Request& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

Response reply(const Request& req, http::status status, ReplyBody::value_type body,
               std::string_view content_type = {}, std::string_view cache = {}) {
  Response res{status, req.version()};
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  if (!cache.empty()) res.set(http::field::cache_control, cache);
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

Response reply(const Request& req, http::status status, std::string body = {}, std::string_view content_type = {}) {
  return reply(req, status, ReplyBody::value_type{std::move(body), std::nullopt}, content_type);
}

Response text_reply(const Request& req, http::status status, std::string body) {
  return reply(req, status, std::move(body), "text/plain; charset=utf-8");
}

// True when one of the field's comma-separated headers holds `token`.
bool header_has_token(const Request& req, http::field field, std::string_view token) {
  auto [first, last] = req.equal_range(field);
  for (auto f = first; f != last; ++f)
    if (token_list_has(std::string_view(f->value().data(), f->value().size()), token)) return true;
  return false;
}

// The reason a request is no valid WebSocket upgrade, checked in this order.
std::optional<Response> upgrade_refusal(const Request& req) {
  if (!header_has_token(req, http::field::connection, "upgrade"))
    return text_reply(req, http::status::bad_request, "Connection header did not include 'upgrade'");
  if (!header_has_token(req, http::field::upgrade, "websocket"))
    return text_reply(req, http::status::bad_request, "`Upgrade` header did not include 'websocket'");
  if (req.find(http::field::sec_websocket_key) == req.end())
    return text_reply(req, http::status::bad_request, "`Sec-WebSocket-Key` header missing");
  if (req[http::field::sec_websocket_version] != "13")
    return text_reply(req, http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
  if (req.version() < 11)
    return text_reply(req, http::status::upgrade_required,
                      "WebSocket request couldn't be upgraded since no upgrade state was present");
  return std::nullopt;
}

enum class Endpoint { ui, pty, ext };

bool socket_allowed(Endpoint endpoint, const Request& req) {
  auto origin = header_text(raw_header(req, "Origin"));
  if (endpoint == Endpoint::ext) return extension_origin_allowed(origin);
  std::string_view target(req.target().data(), req.target().size());
  return origin_allowed(origin, PORT()) && token_eq(query_token(target), TOKEN());
}

RouteSlots& slots_of(ServerLimits& limits, Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::ui: return limits.ui;
    case Endpoint::pty: return limits.pty;
    default: return limits.ext;
  }
}

std::string_view endpoint_name(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::ui: return "/ui";
    case Endpoint::pty: return "/pty";
    default: return "/ext";
  }
}

std::size_t message_limit(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::ui: return kPageMessageLimit;
    case Endpoint::pty: return kPtyMessageLimit;
    default: return kExtMessageLimit;
  }
}

// Holds one of a route's session slots for as long as the session runs. It keeps the state
// that the slots live in, whatever order the runtime destroys unfinished frames in.
struct SlotHold {
  std::shared_ptr<AppState> owner;
  RouteSlots* slots;
  SlotHold(std::shared_ptr<AppState> state, RouteSlots& s) : owner(std::move(state)), slots(&s) {}
  SlotHold(SlotHold&& other) noexcept : owner(std::move(other.owner)), slots(std::exchange(other.slots, nullptr)) {}
  SlotHold(const SlotHold&) = delete;
  ~SlotHold() {
    if (slots) slots->give_back();
  }
};

asio::awaitable<void> run_socket(Endpoint endpoint, beast::tcp_stream stream, Request req,
                                 std::shared_ptr<AppState> state, SlotHold slot) {
  stream.expires_never();
  WebSocket ws(std::move(stream));
  // An over-long message (or frame) closes the connection.
  ws.read_message_max(message_limit(endpoint));
  beast::websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  // The extension pings every 20 s; a socket silent far longer than that is gone. Pages
  // hold the token and may stay quiet as long as they like.
  if (endpoint == Endpoint::ext)
    timeouts.idle_timeout = state->server.timings.ext_idle;
  else
    timeouts.idle_timeout = beast::websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  auto [ec] = co_await ws.async_accept(req, use_tuple);
  if (ec) co_return fail(ec, std::string(endpoint_name(endpoint)) + " handshake");
  switch (endpoint) {
    case Endpoint::ui: co_await ui_session(std::move(ws), std::move(state)); break;
    case Endpoint::pty: co_await pty_session(std::move(ws), std::move(state)); break;
    case Endpoint::ext: co_await ext_session(std::move(ws), std::move(state)); break;
  }
}

struct Route {
  http::verb method;
  std::string_view path;
  enum Kind { page, xterm_js, xterm_css, fit_addon, ui, pty, ext, config_get, config_post, connectors } kind;
};

constexpr Route kRoutes[] = {
    {http::verb::get, "/", Route::page},
    {http::verb::get, "/vendor/xterm.js", Route::xterm_js},
    {http::verb::get, "/vendor/xterm.css", Route::xterm_css},
    {http::verb::get, "/vendor/addon-fit.js", Route::fit_addon},
    {http::verb::get, "/ext", Route::ext},
    {http::verb::get, "/ui", Route::ui},
    {http::verb::get, "/pty", Route::pty},
    {http::verb::get, "/api/config", Route::config_get},
    {http::verb::post, "/api/config", Route::config_post},
    {http::verb::get, "/api/connectors", Route::connectors},
};

bool is_socket(Route::Kind kind) { return kind == Route::ui || kind == Route::pty || kind == Route::ext; }

Endpoint endpoint_of(Route::Kind kind) {
  return kind == Route::ui ? Endpoint::ui : kind == Route::pty ? Endpoint::pty : Endpoint::ext;
}

bool is_api(Route::Kind kind) {
  return kind == Route::config_get || kind == Route::config_post || kind == Route::connectors;
}

asio::awaitable<Response> api_reply(const Request& req, Route::Kind kind, std::shared_ptr<AppState> state) {
  ApiRequest api;
  api.target = std::string(req.target().data(), req.target().size());
  if (auto type = raw_header(req, "Content-Type")) api.content_type = std::string(*type);
  api.token = header_text(raw_header(req, "x-zelvo"));
  api.body = req.body();
  ApiResponse res;
  if (kind == Route::config_get)
    res = co_await get_config(std::move(state), std::move(api));
  else if (kind == Route::config_post)
    res = co_await save_config(std::move(state), std::move(api));
  else
    res = co_await get_connectors(std::move(state), std::move(api));
  co_return reply(req, static_cast<http::status>(res.status), std::move(res.body), res.content_type);
}

// The path without query and fragment (a fragment has no business in a request, but it must
// not move a socket route's token refusal to 404).
std::string_view path_of(const Request& req) {
  std::string_view target(req.target().data(), req.target().size());
  return target.substr(0, target.find_first_of("?#"));
}

Response static_reply(const Request& req, Route::Kind kind) {
  constexpr std::string_view day = "max-age=86400";
  auto constant = [](std::string_view bytes) { return ReplyBody::value_type{{}, bytes}; };
  switch (kind) {
    case Route::page:
      return reply(req, http::status::ok, constant(embedded::page()), "text/html; charset=utf-8");
    case Route::xterm_js:
      return reply(req, http::status::ok, constant(embedded::xterm_js()), "text/javascript", day);
    case Route::xterm_css:
      return reply(req, http::status::ok, constant(embedded::xterm_css()), "text/css", day);
    case Route::fit_addon:
      return reply(req, http::status::ok, constant(embedded::fit_addon()), "text/javascript", day);
    default:
      return reply(req, http::status::not_found);
  }
}

// A reply sent before the request's body was read: the connection cannot go on after it.
Response final_reply(Response res) {
  res.keep_alive(false);
  return res;
}

// The answer to a request that could not be read, or none when the peer just went away.
std::optional<Response> unreadable_request_reply(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message)
    return std::nullopt;  // closed, reset or timed out: nobody to answer
  Request none;
  none.version(11);
  if (ec == http::error::header_limit)
    return final_reply(text_reply(none, http::status::request_header_fields_too_large, "request headers too large"));
  return final_reply(text_reply(none, http::status::bad_request, "malformed request"));
}

// After a refusal sent with the body unread: the client may still be writing it, and closing
// at once would reset the connection before it reads the refusal. Read and drop for a moment.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
  constexpr auto kLinger = std::chrono::seconds(2);
  constexpr std::size_t kLingerBytes = 4 * kConfigBodyLimit;
  stream.expires_after(kLinger);
  char sink[16384];
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
    dropped += n;
  }
}

// A socket route of a connection that is not ours, or whose owner cannot be established (out
// of descriptors, say): an unknown owner is refused like another user.
Response peer_refusal(ServerLimits& limits, const Request& req, Endpoint endpoint, PeerCheck peer) {
  const bool other = peer == PeerCheck::other_user;
  if (!(other ? limits.told_other_user : limits.told_owner_unknown).exchange(true))
    log_line(fmt::format("server: refused {}: {}", endpoint_name(endpoint),
                         other ? "a connection of another local user" : "its owner could not be established"));
  if (other) return reply(req, http::status::forbidden);
  return final_reply(text_reply(req, http::status::service_unavailable, "connection owner unknown"));
}

// What serve_connection decided for one request whose headers are read.
struct Decision {
  std::optional<Response> reply;     // answer this and go on (or close, when not kept alive)
  const Route* route = nullptr;      // otherwise: serve this route
};

Decision route_request(const Request& req) {
  // The host check stands in front of everything, 404 and 405 included.
  if (!host_allowed(header_text(raw_header(req, "Host")), PORT()))
    return {text_reply(req, http::status::misdirected_request, "wrong host")};
  const Route* match = nullptr;
  bool path_known = false;
  for (const auto& route : kRoutes) {
    if (route.path != path_of(req)) continue;
    path_known = true;
    if (route.method == req.method()) match = &route;
  }
  if (!path_known) return {reply(req, http::status::not_found)};
  if (!match) return {reply(req, http::status::method_not_allowed)};
  return {std::nullopt, match};
}

// A connection that held this much gives its freed memory back to the system as it ends: a
// crowd of large request bodies leaves no lasting footprint.
constexpr std::size_t kTrimAfter = 256 * 1024;

// What a connection costs besides its buffers and bodies (its frame, parser, stream, timer
// and strand), counted against the bytes that connections may hold.
constexpr std::size_t kConnectionBytes = 8 * 1024;

// What the door may touch of one connection, only on that connection's strand.
struct DoorView {
  beast::tcp_stream* stream;
  // Waiting for a request, writing a reply or lingering after the last: no handler runs.
  bool closable = false;
  // Writing a reply: a peer that reads nothing is reset, so that the kernel drops what it
  // still holds for it at once instead of keeping it for minutes after the close.
  bool writing = false;
};

// The kernel's send buffer of another user's connection: a crowd of them that never read
// would otherwise hold the machine's socket memory (each up to megabytes) at its limit.
constexpr int kOtherUserSendBuffer = 16 * 1024;

// One connection: requests in order until it closes or is upgraded.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<AppState> state) {
  beast::tcp_stream stream(std::move(socket));
  auto& limits = state->server;
  auto view = std::make_shared<DoorView>(&stream);
  auto ex = stream.get_executor();
  auto& peers = limits.peers ? *limits.peers : peer_lookup();
  const int fd = stream.socket().native_handle();
  // The diagnostics only: a table read here would hold this thread for seconds when another
  // user has filled the TIME_WAIT table.
  PeerCheck peer = peers.check(fd);
  if (peer == PeerCheck::gone) co_return;  // sent and closed: nobody to answer
  if (peer != PeerCheck::ours) {
    beast::error_code ignored;
    stream.socket().set_option(tcp::socket::send_buffer_size(kOtherUserSendBuffer), ignored);
  }
  // The door closes a connection only while no handler runs for it; one that has a request
  // meanwhile learns from begin() (or leave(), as it upgrades) and ends unanswered.
  auto door = limits.http.enter(
      [ex, weak = std::weak_ptr(view)] {
        asio::post(ex, [weak] {
          auto alive = weak.lock();
          // Closed, not cancelled: a cancel misses a read that Beast starts right after it.
          if (!alive || !alive->closable) return;
          beast::error_code ignored;
          if (alive->writing) alive->stream->socket().set_option(tcp::socket::linger(true, 0), ignored);
          alive->stream->close();
        });
      },
      std::chrono::steady_clock::now(), peer != PeerCheck::ours);
  // Also when a handler throws: a request slot never given back would be lost for good.
  ScopeExit hold([&limits, door] { limits.http.leave(door); });
  auto leave_door = [&] {
    limits.http.leave(door);
    view.reset();
  };
  beast::flat_buffer buffer;
  std::size_t most_held = 0;
  auto count_held = [&](std::size_t more) {
    most_held = std::max(most_held, buffer.capacity() + more);
    limits.http.hold(door, kConnectionBytes + buffer.capacity() + more);
  };
  count_held(0);
  bool unread_body = false;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // judged from the headers below, then while it arrives
    stream.expires_after(limits.timings.request_headers);
    view->closable = true;
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    view->closable = false;
    if (ec) {
      if (auto res = unreadable_request_reply(ec)) co_await http::async_write(stream, *res, use_tuple);
      break;
    }
    count_held(0);
    auto decision = route_request(parser.get());
    const Route* route = decision.route;
    std::optional<Response> res = std::move(decision.reply);
    if (!res && route->kind == Route::config_post) {
      // The API's own refusals that the headers decide come before the body is read.
      ApiRequest probe;
      if (auto type = raw_header(parser.get(), "Content-Type")) probe.content_type = std::string(*type);
      std::optional<std::uint64_t> length;
      if (auto declared = parser.content_length()) length = *declared;
      if (auto refusal = body_refusal(probe.content_type, length))
        res = reply(parser.get(), static_cast<http::status>(refusal->status), std::move(refusal->body),
                    refusal->content_type);
    } else if (!res && parser.content_length() && *parser.content_length() > kConfigBodyLimit) {
      res = reply(parser.get(), http::status::payload_too_large);
    }
    if (res && !parser.is_done()) res = final_reply(std::move(*res));
    if (!res && !parser.is_done()) {
      parser.body_limit(kConfigBodyLimit);
      // Counted before it arrives: a body that trickles in is held in full soon enough.
      count_held(parser.content_length() ? static_cast<std::size_t>(*parser.content_length()) : kConfigBodyLimit);
      stream.expires_after(limits.timings.request_body);
      // A body that trickles in holds no request slot: it may be closed like an idle one.
      view->closable = true;
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple);
      view->closable = false;
      if (bec == http::error::body_limit) {
        auto too_large = body_too_large();
        res = final_reply(reply(parser.get(), http::status::payload_too_large, std::move(too_large.body),
                                too_large.content_type));
      } else if (bec) {
        break;  // the peer went away or stalled mid-body, or the door closed it
      }
    }
    if (!res && is_socket(route->kind)) {
      // Checked before it takes anything: a refused upgrade costs nobody a slot.
      const Endpoint endpoint = endpoint_of(route->kind);
      const Request& req = parser.get();
      if (auto refusal = upgrade_refusal(req)) {
        res = std::move(refusal);
      } else if (!socket_allowed(endpoint, req)) {
        res = reply(req, http::status::forbidden);
      } else {
        if (peer == PeerCheck::unknown) {
          // No diagnostics to ask: the tables, read off the I/O threads and within a time limit.
          auto ask_tables = [&peers, fd] { return peers.check_thoroughly(fd); };
          peer = co_await run_blocking(state->blocking(), std::move(ask_tables));
        }
        if (peer == PeerCheck::gone) break;
        if (peer != PeerCheck::ours) {
          // The Origin header is anyone's to send; the socket's owner is not.
          res = peer_refusal(limits, req, endpoint, peer);
        } else if (!slots_of(limits, endpoint).try_take()) {
          res = final_reply(text_reply(req, http::status::service_unavailable, "too many connections"));
        } else {
          SlotHold slot(state, slots_of(limits, endpoint));
          // Taken by the door meanwhile: its close is on its way, so it is not upgraded.
          if (!limits.http.leave(door)) break;
          limits.told_other_user = false;
          limits.told_owner_unknown = false;
          leave_door();
          Request upgrade = parser.release();
          // A copy: this frame's own locals point into the state too.
          co_await run_socket(endpoint, std::move(stream), std::move(upgrade), state, std::move(slot));
          co_return;
        }
      }
    }
    if (!res) {
      // From here the request is served and nothing closes it; one too many gets 503.
      const auto begun = limits.http.begin(door);
      if (begun == HttpConnections::Begin::closed) break;  // the door took it: closed, not answered
      if (begun == HttpConnections::Begin::busy) {
        res = final_reply(text_reply(parser.get(), http::status::service_unavailable, "too many requests at once"));
      } else {
        Request req = parser.release();
        if (is_api(route->kind))
          res = co_await api_reply(req, route->kind, state);
        else
          res = static_reply(req, route->kind);
        // The slot is given back before the write: a peer that reads nothing must not hold it.
        limits.http.end(door, std::chrono::steady_clock::now());
      }
    }
    bool keep = res->keep_alive();
    count_held(res->body().constant ? 0 : res->body().text.size());
    // Timed from now: the handler may have taken longer than the request's own time limits.
    stream.expires_after(limits.timings.reply);
    // A peer that does not read its replies is closed by the door like an idle one.
    view->closable = view->writing = true;
    auto [wec, wn] = co_await http::async_write(stream, *res, use_tuple);
    view->closable = view->writing = false;
    fail(wec, "http write");
    unread_body = !parser.is_done();
    if (wec || !keep) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_body) {
    view->closable = true;
    co_await drain(stream);
  }
  leave_door();
  if (most_held >= kTrimAfter) give_back_free_memory();
}

asio::awaitable<void> accept_loop(std::shared_ptr<AppState> state, UniqueFd fd) {
  auto& io = state->runtime.io();
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  acceptor.assign(tcp::v4(), fd.get(), ec);
  if (ec) {
    log_line("listener: " + ec.message());
    co_return;
  }
  fd.release();
  // The exit shuts the socket through this slot; cleared before the acceptor closes it, so the
  // exit never reaches a descriptor number that has been given to something else.
  state->http_listener.with([&](int& slot) { slot = acceptor.native_handle(); });
  ScopeExit unlisted([&state] { state->http_listener.with([](int& slot) { slot = -1; }); });
  // Read after the slot is set, as the exit sets the flag before it reads the slot: one of the
  // two sees the other.
  if (state->exiting.load()) co_return;
  struct Hooks {
    std::shared_ptr<AppState> state;
    std::string_view where = "server";
    auto socket_executor() { return asio::make_strand(state->runtime.io()); }
    bool stopping() { return state->exiting.load(); }
    void make_room() { state->server.http.shed(kShedOnAcceptFailure); }
    void serve(tcp::socket socket) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // events are small; don't hold them back
      auto ex = socket.get_executor();
      spawn_task(ex, "connection", serve_connection(std::move(socket), state));
    }
  } hooks{state};
  co_await accept_connections(acceptor, hooks);
}

}  // namespace

bool is_normal_close(const boost::system::error_code& ec) {
  return ec == beast::websocket::error::closed || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == beast::error::timeout;
}

void fail(const boost::system::error_code& ec, std::string_view where) {
  if (!ec || is_normal_close(ec)) return;
  log_line(std::string(where) + ": " + ec.message());
}

void spawn_server(std::shared_ptr<AppState> state, UniqueFd listener) {
  auto ex = state->executor();
  peer_lookup();  // opened before the first accept, while descriptors are there
  spawn_task(ex, "server", accept_loop(std::move(state), std::move(listener)));
}

void stop_accepting(AppState& state) {
  state.http_listener.with([](int& fd) {
    // Shut, not closed: the descriptor stays the acceptor's. A shut listener refuses new
    // connections, resets those still queued, and wakes the pending accept with an error.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  });
  state.server.http.close_all();
}

}  // namespace zelvo
