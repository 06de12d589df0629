// The application's side of Claude Code's cross-session messaging: the accept loop on its
// own socket, the readers that match answers to messages, and the wire formats.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace zelvo {

struct AppState;
struct Assistant;

// Serves the listener the set-up hook bound until it is closed; one reader per connection,
// accepted only from processes of our own user.
boost::asio::awaitable<void> serve_messaging_socket(std::shared_ptr<AppState> state, UniqueFd listener);
boost::asio::awaitable<void> serve_messaging_listener(std::shared_ptr<Assistant> assistant, UniqueFd listener);

// The envelope around a message text, its escaping, and the unwrapping of an answer.
std::string escape_envelope_text(std::string_view text);
std::string wrap_envelope(std::string_view address, std::string_view text);
std::string unwrap_envelope(std::string_view content);

// The lines of one delivery: {"token":...,"type":"auth"} and the message line, each with
// its line feed.
std::string auth_line(std::string_view token);
std::string message_line(std::string_view address, std::string_view text, std::string_view msg_id);

// How long one delivery may take, from the connect to the last byte written.
inline constexpr std::chrono::milliseconds kDeliveryLimit{10'000};

// Opens a connection to a Claude Code session's socket, checks that its listener is of our
// own user, writes the bytes and shuts the writing side, all within the limit. The error is
// the system's text, or says that the limit passed.
boost::asio::awaitable<Result<>> deliver_to_socket(std::string socket_path, std::string bytes,
                                                   std::chrono::milliseconds limit = kDeliveryLimit);

// The longest incoming line; a longer one drops its connection.
inline constexpr std::size_t kIncomingLineLimit = 4 * 1024 * 1024;

}  // namespace zelvo
