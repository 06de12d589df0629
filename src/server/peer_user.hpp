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

// The same, asked of the kernel's socket diagnostics about that one connection: a lookup,
// where the tables list every socket of the machine (thousands in TIME_WAIT after a burst of
// short connections). None when the kernel gives no answer: no such socket, or no diagnostics.
std::optional<uid_t> socket_owner_by_diag(std::uint32_t peer_addr, std::uint16_t peer_port, std::uint32_t our_addr,
                                          std::uint16_t our_port);

// The owner of the connecting end of an accepted loopback connection; none where the
// platform gives no such answer.
std::optional<uid_t> connection_peer_uid(int fd);

// True when the connection comes from a process of another local user.
bool peer_is_other_user(int fd);

}  // namespace zelvo
