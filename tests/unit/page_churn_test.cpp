// What pages that come and go leave behind, and how the server learns who connects.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>

#include <cstring>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "server/peer_user.hpp"
#include "util/broadcast.hpp"
#include "util/fd.hpp"

using namespace zelvo;

TEST(Broadcast, ReceiversThatGoLeaveNoEntryBehind) {
  // Nothing is sent in between: the entries must go with the receivers, not with the next send.
  boost::asio::io_context io;
  Broadcast<int> b(4);
  {
    std::vector<Broadcast<int>::Receiver> pages;
    for (int i = 0; i < 3; ++i) pages.push_back(b.subscribe(io.get_executor()));
    EXPECT_EQ(b.receiver_count(), 3u);
    pages[0] = std::move(pages[1]);  // the one replaced goes; the moved-from one holds nothing
    EXPECT_EQ(b.receiver_count(), 2u);
    pages.pop_back();
    EXPECT_EQ(b.receiver_count(), 1u);
    b.send(7);
    auto item = pages[0].try_recv();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->value, 7);
  }
  EXPECT_EQ(b.receiver_count(), 0u);
}

namespace {

struct Endpoint {
  std::uint32_t addr;  // network order
  std::uint16_t port;  // host order
};

Endpoint endpoint_of(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  EXPECT_EQ(rc, 0);
  if (ss.ss_family == AF_INET6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    std::uint32_t v4;
    std::memcpy(&v4, &in6.sin6_addr.s6_addr[12], 4);
    return {v4, ntohs(in6.sin6_port)};
  }
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  return {in.sin_addr.s_addr, ntohs(in.sin_port)};
}

}  // namespace

TEST(PeerUser, OwnerFromTheKernelsDiagnosticsOfThatConnection) {
  if (!UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)))
    GTEST_SKIP() << "no socket diagnostics here: the socket tables answer instead";
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  const Endpoint server = endpoint_of(listener.get(), false);
  addr.sin_port = htons(server.port);

  // An IPv4 client, and an IPv6 one on the mapped address.
  for (int family : {AF_INET, AF_INET6}) {
    UniqueFd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int rc;
    if (family == AF_INET) {
      rc = ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in6 mapped{};
      mapped.sin6_family = AF_INET6;
      mapped.sin6_port = htons(server.port);
      ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
      rc = ::connect(client.get(), reinterpret_cast<sockaddr*>(&mapped), sizeof mapped);
    }
    ASSERT_EQ(rc, 0) << family;
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    const Endpoint peer = endpoint_of(accepted.get(), true);
    EXPECT_EQ(socket_owner_by_diag(peer.addr, peer.port, server.addr, server.port), ::geteuid()) << family;
    EXPECT_EQ(connection_peer_uid(accepted.get()), ::geteuid()) << family;
  }

  const std::uint32_t lo = htonl(INADDR_LOOPBACK);
  // No connection from the listener's port to port 1: the kernel's lookup may fall back to the
  // listener itself, which is nobody's peer.
  EXPECT_EQ(socket_owner_by_diag(lo, server.port, lo, 1), std::nullopt);
  EXPECT_EQ(socket_owner_by_diag(lo, 1, lo, server.port), std::nullopt);
}
