// The WebSocket type of the three socket sessions. Heavy: include only in session sources.
#pragma once

#include <string_view>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

namespace zelvo {

namespace beast = boost::beast;
using WebSocket = beast::websocket::stream<beast::tcp_stream>;

// Normal endings of a connection, which are not worth a log line.
bool is_normal_close(const boost::system::error_code& ec);
// How a socket session takes the failure that ends it: quiet for a normal ending, one log
// line "<where>: <reason>" for anything else (a message over the limit, say).
void fail(const boost::system::error_code& ec, std::string_view where);

}  // namespace zelvo
