// The WebSocket type of the three socket sessions. Heavy: include only in session sources.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

namespace zelvo {

namespace beast = boost::beast;
using WebSocket = beast::websocket::stream<beast::tcp_stream>;

// Normal endings of a connection, which are not worth a log line.
bool is_normal_close(const boost::system::error_code& ec);

}  // namespace zelvo
