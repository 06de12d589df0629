// The server's door: idle connections are closed, idle unupgraded connections give way,
// other users' sockets are told apart, and the shared socket folder is judged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

#include "server/limits.hpp"
#include "server/peer_user.hpp"
#include "server_fixture.hpp"

using namespace zelvo;
using namespace std::chrono_literals;

namespace {

// A raw client whose reads give up after `patience`.
struct Client {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  Client(std::uint16_t port, std::chrono::seconds patience) {
    timeval tv{static_cast<time_t>(patience.count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr = zelvo::testing::loopback_address(port);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void send(const std::string& bytes) { ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // Everything up to the end of the stream; `closed` is false when the patience ran out first.
  std::string read_to_end(bool& closed) {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      closed = n == 0 || errno == ECONNRESET;
      return out;
    }
  }
};

struct ServerDoor : zelvo::testing::ServerFixture {
  void SetUp() override {
    state->server.timings.request_headers = 300ms;
    state->server.timings.ext_idle = 300ms;
    ServerFixture::SetUp();
  }
};

}  // namespace

TEST_F(ServerDoor, AConnectionThatSendsNothingIsClosed) {
  Client idle(port, 10s);
  bool closed = false;
  EXPECT_EQ(idle.read_to_end(closed), "");
  EXPECT_TRUE(closed) << "still open after 10 s";
}

TEST_F(ServerDoor, AnExtensionSocketThatFallsSilentIsClosed) {
  Client ext(port, 10s);
  ext.send(fmt::format("GET /ext HTTP/1.1\r\nHost: {}\r\nOrigin: chrome-extension://{}\r\nConnection: Upgrade\r\n"
                       "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n",
                       host(), EXTENSION_ID));
  bool closed = false;
  auto got = ext.read_to_end(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  EXPECT_TRUE(closed) << "still open after 10 s";
}

TEST(HttpConnections, OnlyIdleOnesPastTheGraceGiveWayAndRequestsPastTheLimitAreRefused) {
  using Clock = HttpConnections::Clock;
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  HttpConnections open(2, 1, 1s);  // 2 idle, 1 request served at once, 1 s of grace
  std::vector<int> closed;
  auto enter = [&](int name, Clock::time_point at) { return open.enter([&closed, name] { closed.push_back(name); }, at); };
  auto a = enter(1, t0);
  auto b = enter(2, t0 + 100ms);
  ASSERT_TRUE(open.begin(a));  // served from now on, however old it gets
  auto c = enter(3, t0 + 200ms);
  auto d = enter(4, t0 + 300ms);
  EXPECT_TRUE(closed.empty()) << "three idle, but all still in their grace";
  auto e = enter(5, t0 + 1250ms);
  EXPECT_EQ(closed, (std::vector<int>{2, 3})) << "those idle longest, down to the limit; never the served one";
  EXPECT_FALSE(open.begin(b)) << "closed meanwhile: its request gets 503";
  EXPECT_FALSE(open.begin(d)) << "one request is served already";
  open.end(a, t0 + 1300ms);
  EXPECT_TRUE(open.begin(d));
  // Idle time counts from the end of the last request: a, connected first, goes after e.
  open.end(d, t0 + 2400ms);
  enter(6, t0 + 2500ms);
  EXPECT_EQ(closed, (std::vector<int>{2, 3, 5, 1}));
  // Out of descriptors: idle ones go whatever their age; leaving twice changes nothing.
  open.leave(c);
  open.shed(5);
  EXPECT_EQ(closed, (std::vector<int>{2, 3, 5, 1, 4, 6}));
  EXPECT_EQ(open.count(), 0u);
  open.leave(e);
  EXPECT_EQ(open.count(), 0u);
}

TEST(HttpConnections, PastTheByteLimitIdleHoldersGoAnotherUsersFirst) {
  using Clock = HttpConnections::Clock;
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  HttpConnections open(10, 4, 1s, 1000);  // 1000 bytes held at most
  std::vector<char> closed;
  auto enter = [&](char name, Clock::time_point at, bool other) {
    return open.enter([&closed, name] { closed.push_back(name); }, at, other);
  };
  auto a = enter('a', t0, false);
  auto b = enter('b', t0 + 100ms, true);
  auto c = enter('c', t0 + 200ms, false);
  enter('d', t0 + 50ms, true);  // another user's, idle longest, but holding nothing
  open.hold(a, 400);
  open.hold(b, 300);
  open.hold(c, 200);
  EXPECT_TRUE(closed.empty()) << "900 bytes are within the limit";
  ASSERT_TRUE(open.begin(c));  // served: its bytes count, but it is not closed
  open.hold(a, 600);
  EXPECT_EQ(closed, (std::vector<char>{'b'})) << "another user's holder first, though ours is idle longer";
  open.hold(c, 900);
  EXPECT_EQ(closed, (std::vector<char>{'b', 'a'}));
  EXPECT_EQ(open.held(), 900u);
  open.leave(c);
  EXPECT_EQ(open.held(), 0u);
  EXPECT_EQ(open.count(), 1u) << "the one that held nothing stays";

  // Past the count of idle ones too, another user's go first, then ours, idlest first.
  HttpConnections few(1, 1, 0ms);
  closed.clear();
  auto enter_few = [&](char name, Clock::time_point at, bool other) {
    few.enter([&closed, name] { closed.push_back(name); }, at, other);
  };
  enter_few('x', t0, false);
  enter_few('y', t0 + 1ms, true);
  enter_few('z', t0 + 2ms, false);
  EXPECT_EQ(closed, (std::vector<char>{'y', 'x'}));
}

TEST(HttpConnections, RouteSlotsCountTheirSessions) {
  RouteSlots slots(1);
  EXPECT_TRUE(slots.try_take());
  EXPECT_FALSE(slots.try_take());
  slots.give_back();
  EXPECT_TRUE(slots.try_take());
}

TEST(PeerUser, OwnerFromTheKernelsSocketTable) {
  // 127.0.0.1 is 0x0100007F as stored in in_addr on this (little-endian) machine.
  const std::uint32_t lo = htonl(INADDR_LOOPBACK);
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1E61 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
      "   1: 0100007F:D431 0100007F:1E61 01 00000000:00000000 00:00000000 00000000  1001        0 2 1\n"
      "   2: 0200007F:D432 0100007F:1E61 01 00000000:00000000 00:00000000 00000000  1002        0 3 1\n"
      "   3: 0000000000000000FFFF00000100007F:D433 0000000000000000FFFF00000100007F:1E61 01 0:0 0:0 0  1003 0 4\n"
      "   4: 00000000000000000000000001000000:D434 0000000000000000FFFF00000100007F:1E61 01 0:0 0:0 0  1004 0 5\n"
      "   5: 0100007F:D435 0100007F:1E61 01 00000000:00000000 00:00000000 00000000  4294968296 0 6 1\n";
  struct Case {
    std::uint32_t peer_addr;
    std::uint16_t peer_port;
    std::optional<uid_t> uid;
  };
  const std::vector<Case> cases = {
      {lo, 0xD431, 1001},
      {lo, 0xD432, std::nullopt},        // that entry's address is 127.0.0.2
      {htonl(0x7F000002), 0xD432, 1002},
      {lo, 0xD433, 1003},                // an IPv6 socket on a mapped address
      {lo, 0xD434, std::nullopt},        // ::1 is not 127.0.0.1
      {lo, 0x1E61, std::nullopt},        // the listener is nobody's peer
      {lo, 0xD435, std::nullopt},        // 2^32 + 1000 is no uid, and not uid 1000 either
  };
  for (const auto& c : cases)
    EXPECT_EQ(socket_owner_in_table(table, c.peer_addr, c.peer_port, lo, 0x1E61), c.uid) << std::hex << c.peer_port;
}

#ifdef __linux__
namespace {

// One loopback connection of our own, seen from the accepting end.
struct OwnConnection {
  UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  UniqueFd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  UniqueFd accepted;
  OwnConnection() {
    sockaddr_in addr = zelvo::testing::loopback_address();
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    accepted = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

// Takes every descriptor the process may still open, as a crowd of connections would, and
// gives them back when it goes.
struct OutOfDescriptors {
  rlimit before{};
  std::vector<UniqueFd> taken;
  OutOfDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &before);
    rlimit low = before;
    low.rlim_cur = static_cast<rlim_t>(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)).get()) + 8;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.emplace_back(fd);
  }
  ~OutOfDescriptors() {
    taken.clear();
    ::setrlimit(RLIMIT_NOFILE, &before);
  }
};

UniqueFd diagnostics() { return UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)); }
std::vector<UniqueFd> tables(std::vector<const char*> paths) {
  std::vector<UniqueFd> out;
  for (const char* path : paths) out.emplace_back(::open(path, O_RDONLY | O_CLOEXEC));
  return out;
}

}  // namespace

TEST(PeerUser, AnOwnerThatCannotBeEstablishedIsRefusedLikeAnotherUsers) {
  OwnConnection own;
  ASSERT_TRUE(own.accepted);
  struct Case {
    const char* what;
    PeerLookup lookup;
    PeerCheck expected;
  };
  Case cases[] = {
      {"both sources", PeerLookup(diagnostics(), tables({"/proc/net/tcp"})), PeerCheck::ours},
      {"tables only", PeerLookup(UniqueFd(), tables({"/proc/net/tcp6", "/proc/net/tcp"})), PeerCheck::ours},
      {"a table that lists nothing", PeerLookup(UniqueFd(), tables({"/dev/null"})), PeerCheck::unknown},
      {"no source at all", PeerLookup(UniqueFd(), {}), PeerCheck::unknown},
  };
  for (auto& c : cases) EXPECT_EQ(c.lookup.check(own.accepted.get()), c.expected) << c.what;
  // A socket that is no connection has no owner either.
  EXPECT_EQ(PeerLookup().check(own.listener.get()), PeerCheck::unknown);
}

TEST(PeerUser, TheOwnerIsStillFoundWithNoDescriptorLeft) {
  OwnConnection own;
  ASSERT_TRUE(own.accepted);
  PeerLookup opened_first;
  OutOfDescriptors full;
  ASSERT_LT(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0) << "descriptors left";
  EXPECT_EQ(opened_first.check(own.accepted.get()), PeerCheck::ours);
  // One that must open its sources now finds none, and refuses.
  EXPECT_EQ(PeerLookup().check(own.accepted.get()), PeerCheck::unknown);
}
#endif

TEST(SocketFolder, OnlyOursOrRootsWithoutForeignWriters) {
  const uid_t me = 1000, other = 1001;
  struct Case {
    uid_t owner;
    mode_t mode;
    bool ok;
  };
  const std::vector<Case> cases = {
      {me, S_IFDIR | 0700, true},   {me, S_IFDIR | 0755, true},    {me, S_IFDIR | 0777, false},
      {me, S_IFDIR | 01777, false}, {me, S_IFDIR | 0720, false},   {0, S_IFDIR | 01777, true},
      {0, S_IFDIR | 0755, true},    {0, S_IFDIR | 0777, false},    {other, S_IFDIR | 01777, false},
      {other, S_IFDIR | 0700, false}, {me, S_IFLNK | 0777, false}, {me, S_IFREG | 0600, false},
  };
  for (const auto& c : cases) {
    struct stat st{};
    st.st_uid = c.owner;
    st.st_mode = c.mode;
    auto problem = socket_folder_problem("/tmp/cc-socks", st, me);
    EXPECT_EQ(!problem, c.ok) << c.owner << " " << std::oct << c.mode;
    if (problem) {
      EXPECT_NE(problem->find("start Zelvo again"), std::string::npos) << *problem;
    }
  }
}
