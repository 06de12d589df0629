// Which local user is at the other end of a loopback TCP connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace zelvo {

// The owner of the socket whose local end is peer_addr:peer_port and whose remote end is
// our_addr:our_port, found in the text of a kernel socket table (/proc/net/tcp or tcp6).
// Addresses are IPv4 in network byte order as stored in in_addr; ports in host order.
std::optional<uid_t> socket_owner_in_table(std::string_view table, std::uint32_t peer_addr,
                                           std::uint16_t peer_port, std::uint32_t our_addr,
                                           std::uint16_t our_port);

// The owner of the connecting end of an accepted loopback connection; none where the
// platform gives no such answer.
std::optional<uid_t> connection_peer_uid(int fd);

// True when the connection comes from a process of another local user.
bool peer_is_other_user(int fd);

}  // namespace zelvo
