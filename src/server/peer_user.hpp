// Which local user is at the other end of a loopback TCP connection.
#pragma once

#include <chrono>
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
// ours: it is refused like another user's. A connection that the kernel no longer knows (its
// other end closed and gone, or past its own close) is refused without a word.
enum class PeerCheck { ours, other_user, unknown, gone };

// What the kernel's socket diagnostics say of one connection.
struct DiagAnswer {
  enum Kind {
    owner,       // `uid` holds its owner
    gone,        // no such socket, or one that no process holds any more: final
    no_answer,   // asked, but nothing usable came back
    cannot_ask,  // no diagnostics on this system
  } kind;
  uid_t uid = 0;
};

// How long a read of the socket tables may take before the owner counts as unknown: with the
// TIME_WAIT table full they run to tens of megabytes.
inline constexpr std::chrono::milliseconds kTableReadLimit{250};

// Finds the owner of a loopback connection's other end. It opens what it reads from (the
// kernel's socket diagnostics, then the socket tables) once, at construction: a lookup that
// needed a descriptor of its own would fail exactly when a crowd of connections has taken
// them all. The server holds one per process; a test gives it one of its own.
class PeerLookup {
 public:
  PeerLookup();
  // With what it may ask; an empty descriptor is a source that is not there.
  PeerLookup(UniqueFd diag, std::vector<UniqueFd> tables);
  virtual ~PeerLookup() = default;

  // The owner of the socket whose local end is peer_addr:peer_port and whose remote end is
  // our_addr:our_port, asked of the diagnostics about that one connection: a lookup, where the
  // tables list every socket of the machine (thousands in TIME_WAIT after a burst of short
  // connections).
  DiagAnswer ask_diag(std::uint32_t peer_addr, std::uint16_t peer_port, std::uint32_t our_addr,
                      std::uint16_t our_port);
  // ask_diag's owner; none for any other answer.
  std::optional<uid_t> by_diag(std::uint32_t peer_addr, std::uint16_t peer_port, std::uint32_t our_addr,
                               std::uint16_t our_port);
  // The owner of the connecting end of an accepted loopback connection: the diagnostics, or
  // the tables where there are none.
  std::optional<uid_t> owner(int fd);
  // The diagnostics only, never a table: cheap enough for every connection as it comes in.
  virtual PeerCheck check(int fd);
  // check(), then, where the diagnostics cannot be asked at all, the tables within `limit`.
  // It may block that long: run it off the I/O threads.
  virtual PeerCheck check_thoroughly(int fd, std::chrono::milliseconds limit = kTableReadLimit);

 private:
  struct Ends {
    std::uint32_t peer_addr, our_addr;
    std::uint16_t peer_port, our_port;
  };
  std::optional<Ends> ends_of(int fd, bool& gone);
  std::optional<uid_t> from_tables(const Ends& ends, std::chrono::steady_clock::time_point deadline);
  PeerCheck judge(uid_t uid);
  // The diagnostics' answer; where they cannot be asked at all, the tables' until `tables_by`
  // (none: no table is read).
  PeerCheck ask(int fd, std::optional<std::chrono::steady_clock::time_point> tables_by);

  std::mutex diag_mutex_;  // one question at a time on diag_, and seq_
  UniqueFd diag_;
  // One reader at a time on the tables' offsets; a lookup waits for it no longer than its limit,
  // and nothing that asks the diagnostics waits for it at all.
  std::timed_mutex tables_mutex_;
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
