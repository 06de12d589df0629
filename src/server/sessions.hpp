// The sessions that run on an upgraded socket, one per endpoint.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/websocket.hpp"

namespace zelvo {

struct AppState;
struct TerminalSession;

// /ui: the page's events out, its commands in.
boost::asio::awaitable<void> ui_session(WebSocket ws, std::shared_ptr<AppState> state);
// /ext: the browser extension's caption and status messages.
boost::asio::awaitable<void> ext_session(WebSocket ws, std::shared_ptr<AppState> state);
// /pty: the Claude Code terminal.
boost::asio::awaitable<void> pty_session(WebSocket ws, std::shared_ptr<AppState> state);
// One frame from a /pty page: binary frames are keystrokes, a text frame may be a size
// change; nothing reaches a terminal that is not there.
boost::asio::awaitable<void> handle_pty_frame(std::shared_ptr<TerminalSession> terminal, bool text,
                                             std::string frame);

}  // namespace zelvo
