// Which local user is at the other end of a loopback TCP connection.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "util/fd.hpp"

namespace zelvo {

// The owner of the socket whose local end is peer_addr:peer_port and whose remote end is
// our_addr:our_port, found in the text of a kernel socket table (/proc/net/tcp or tcp6).
// Addresses are IPv4 in network byte order as stored in in_addr; ports in host order.
std::optional<uid_t> socket_owner_in_table(std::string_view table, std::uint32_t peer_addr,
                                           std::uint16_t peer_port, std::uint32_t our_addr,
                                           std::uint16_t our_port);

// What a connection's owner is to us. An owner that cannot be established is no proof of
// ours: it is refused like another user's.
enum class PeerCheck { ours, other_user, unknown };

// Finds the owner of a loopback connection's other end. It opens what it reads from (the
// kernel's socket diagnostics, then the socket tables) once, at construction: a lookup that
// needed a descriptor of its own would fail exactly when a crowd of connections has taken
// them all.
class PeerLookup {
 public:
  PeerLookup();
  // With what it may ask; an empty descriptor is a source that is not there.
  PeerLookup(UniqueFd diag, std::vector<UniqueFd> tables);

  // The owner of the socket whose local end is peer_addr:peer_port and whose remote end is
  // our_addr:our_port, asked of the diagnostics about that one connection: a lookup, where the
  // tables list every socket of the machine (thousands in TIME_WAIT after a burst of short
  // connections). None when the kernel gives no answer: no such socket, or no diagnostics.
  std::optional<uid_t> by_diag(std::uint32_t peer_addr, std::uint16_t peer_port, std::uint32_t our_addr,
                               std::uint16_t our_port);
  // The owner of the connecting end of an accepted loopback connection.
  std::optional<uid_t> owner(int fd);
  PeerCheck check(int fd);

 private:
  std::mutex mutex_;  // one question at a time on each descriptor
  UniqueFd diag_;
  std::vector<UniqueFd> tables_;
  std::uint32_t seq_ = 0;
};

// The process's lookup, opened on first use; the server asks for it before it accepts.
PeerLookup& peer_lookup();

// peer_lookup().by_diag(...) and .owner(fd); none where the platform gives no such answer.
std::optional<uid_t> socket_owner_by_diag(std::uint32_t peer_addr, std::uint16_t peer_port, std::uint32_t our_addr,
                                          std::uint16_t our_port);
std::optional<uid_t> connection_peer_uid(int fd);

}  // namespace zelvo
