// The server's door: idle connections are closed, idle unupgraded connections give way,
// other users' sockets are told apart, and the shared socket folder is judged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include <fmt/format.h>

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/limits.hpp"
#include "server/peer_user.hpp"
#include "server_fixture.hpp"
#include "util/accept.hpp"

using namespace zelvo;
using namespace std::chrono_literals;

namespace {

// A raw client whose reads give up after `patience`, connecting from `from` (127.0.0.1 when
// none is given; every 127.x address is local).
struct Client {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  Client(std::uint16_t port, std::chrono::seconds patience, std::uint32_t from = INADDR_LOOPBACK) {
    timeval tv{static_cast<time_t>(patience.count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (from != INADDR_LOOPBACK) {
      sockaddr_in source = zelvo::testing::loopback_address();
      source.sin_addr.s_addr = htonl(from);
      EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    }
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
  // The status line and headers of the first reply.
  std::string read_head() {
    std::string out;
    char c;
    while (!out.ends_with("\r\n\r\n") && ::read(fd.get(), &c, 1) == 1) out += c;
    return out;
  }
};

std::string upgrade_request(const std::string& target, const std::string& host, const std::string& origin) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nOrigin: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                     target, host, origin);
}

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
  ext.send(upgrade_request("/ext", host(), fmt::format("chrome-extension://{}", EXTENSION_ID)));
  bool closed = false;
  auto got = ext.read_to_end(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  EXPECT_TRUE(closed) << "still open after 10 s";
}

#ifdef __linux__
namespace {

constexpr std::uint32_t kSecondLoopback = 0x7F000002;  // 127.0.0.2

// The owner of a connection from 127.0.0.2 cannot be established, as with a lookup that has no
// source at all; the kernel is asked about the others.
struct UnknownFromSecondAddress : PeerLookup {
  PeerLookup none{UniqueFd(), {}};
  static bool from_second(int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
           peer.sin_addr.s_addr == htonl(kSecondLoopback);
  }
  PeerCheck check(int fd) override { return from_second(fd) ? none.check(fd) : PeerLookup::check(fd); }
  PeerCheck check_thoroughly(int fd, std::chrono::milliseconds limit) override {
    return from_second(fd) ? none.check_thoroughly(fd, limit) : PeerLookup::check_thoroughly(fd, limit);
  }
};

struct UnknownOwners : zelvo::testing::ServerFixture {
  UnknownFromSecondAddress lookup;
  void SetUp() override {
    state->server.peers = &lookup;
    ServerFixture::SetUp();
  }
};

}  // namespace

TEST_F(UnknownOwners, EachSocketRouteAnswers503AndLogsOneLine) {
  const std::string page = fmt::format("http://{}", host());
  const std::string extension = fmt::format("chrome-extension://{}", EXTENSION_ID);
  struct Case {
    const char* route;
    std::string target, origin;
  };
  const Case cases[] = {
      {"/ui", fmt::format("/ui?t={}", TOKEN()), page},
      {"/pty", fmt::format("/pty?t={}", TOKEN()), page},
      {"/ext", "/ext", extension},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) {
      Client unknown(port, 10s, kSecondLoopback);
      unknown.send(upgrade_request(c.target, host(), c.origin));
      bool closed = false;
      auto got = unknown.read_to_end(closed);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << c.route << ": " << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\nconnection owner unknown")) << c.route << ": " << got;
    }
    // A session of our own, meanwhile and after, is upgraded; it lets the next refusal be told.
    Client ours(port, 10s);
    ours.send(upgrade_request("/ext", host(), extension));
    auto head = ours.read_head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    auto log = ::testing::internal::GetCapturedStderr();
    const std::string line = fmt::format("[zelvo] server: refused {}: its owner could not be established\n", c.route);
    std::size_t lines = 0;
    for (auto at = log.find("[zelvo] server: refused"); at != std::string::npos; at = log.find("[zelvo] server: refused", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
}

TEST_F(UnknownOwners, AtTheIdleLimitAYoungConnectionOfAnUnknownOwnerGoesBeforeOurOldOnes) {
  std::vector<std::unique_ptr<Client>> ours;
  for (std::size_t i = 0; i < kHttpConnectionLimit; i++) ours.push_back(std::make_unique<Client>(port, 10s));
  std::this_thread::sleep_for(kHttpIdleGrace + 300ms);  // ours are past their grace
  Client unknown(port, 8s, kSecondLoopback);
  bool closed = false;
  EXPECT_EQ(unknown.read_to_end(closed), "");
  EXPECT_TRUE(closed) << "the unknown owner's connection is still open";
  for (std::size_t i = 0; i < ours.size(); i++) {
    pollfd p{ours[i]->fd.get(), POLLIN | POLLRDHUP, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "our connection number " << i << " was closed";
  }
}
#endif

TEST(HttpConnections, OnlyIdleOnesPastTheGraceGiveWayAndRequestsPastTheLimitAreRefused) {
  using Clock = HttpConnections::Clock;
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  using Begin = HttpConnections::Begin;
  HttpConnections open(2, 1, 1s);  // 2 idle, 1 request served at once, 1 s of grace
  std::vector<int> closed;
  auto enter = [&](int name, Clock::time_point at) { return open.enter([&closed, name] { closed.push_back(name); }, at); };
  auto a = enter(1, t0);
  auto b = enter(2, t0 + 100ms);
  ASSERT_EQ(open.begin(a), Begin::served);  // served from now on, however old it gets
  auto c = enter(3, t0 + 200ms);
  auto d = enter(4, t0 + 300ms);
  EXPECT_TRUE(closed.empty()) << "three idle, but all still in their grace";
  auto e = enter(5, t0 + 1250ms);
  EXPECT_EQ(closed, (std::vector<int>{2, 3})) << "those idle longest, down to the limit; never the served one";
  EXPECT_EQ(open.begin(b), Begin::closed) << "closed meanwhile: its request is not served, nor answered 503";
  EXPECT_EQ(open.begin(d), Begin::busy) << "one request is served already";
  open.end(a, t0 + 1300ms);
  EXPECT_EQ(open.begin(d), Begin::served);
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
  ASSERT_EQ(open.begin(c), HttpConnections::Begin::served);  // served: its bytes count, but it is not closed
  open.hold(a, 600);
  EXPECT_EQ(closed, (std::vector<char>{'b'})) << "another user's holder first, though ours is idle longer";
  open.hold(c, 900);
  EXPECT_EQ(closed, (std::vector<char>{'b', 'a'}));
  EXPECT_EQ(open.held(), 900u);
  open.leave(c);
  EXPECT_EQ(open.held(), 0u);
  EXPECT_EQ(open.count(), 1u) << "the one that held nothing stays";

}

TEST(HttpConnections, PastTheIdleLimitAnotherUsersGoBeforeOursWhateverTheirAge) {
  using Clock = HttpConnections::Clock;
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  HttpConnections open(2, 4, 1s);
  std::vector<char> closed;
  auto enter = [&](char name, Clock::time_point at, bool other) {
    return open.enter([&closed, name] { closed.push_back(name); }, at, other);
  };
  enter('a', t0, false);
  enter('b', t0 + 10ms, false);
  // Another user's, in its grace, while ours are long past theirs; then one more of ours.
  auto young = enter('y', t0 + 5s, true);
  EXPECT_EQ(closed, (std::vector<char>{'y'}));
  EXPECT_EQ(open.begin(young), HttpConnections::Begin::closed) << "taken: never served, never answered 503";
  enter('x', t0 + 5s + 100ms, true);
  enter('z', t0 + 5s + 200ms, true);
  EXPECT_EQ(closed, (std::vector<char>{'y', 'x', 'z'})) << "the newest too, when it is another user's";
  // With none of another user's left, ours give way idlest first, once past the grace.
  enter('c', t0 + 5s + 300ms, false);
  EXPECT_EQ(closed, (std::vector<char>{'y', 'x', 'z', 'a'}));
  enter('d', t0 + 5s + 400ms, false);
  enter('e', t0 + 5s + 500ms, false);
  EXPECT_EQ(closed, (std::vector<char>{'y', 'x', 'z', 'a', 'b'})) << "c, d and e are in their grace";
}

TEST(HttpConnections, AfterCloseAllNoneIsServedAndEachClosesOnceNoHandlerRuns) {
  using Clock = HttpConnections::Clock;
  using Begin = HttpConnections::Begin;
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  HttpConnections open(10, 4, 1s);
  std::vector<char> closed;
  auto enter = [&](char name) { return open.enter([&closed, name] { closed.push_back(name); }, t0); };
  auto idle = enter('i');
  auto served = enter('s');
  enter('a');
  ASSERT_EQ(open.begin(served), Begin::served);
  open.close_all();
  EXPECT_EQ(closed, (std::vector<char>{'i', 'a'})) << "the idle ones, young as they are";
  EXPECT_EQ(open.begin(idle), Begin::closed);
  open.end(served, t0 + 10ms);
  EXPECT_EQ(closed, (std::vector<char>{'i', 'a', 's'})) << "the served one, as its handler ends";
  auto late = enter('l');
  EXPECT_EQ(closed, (std::vector<char>{'i', 'a', 's', 'l'}));
  EXPECT_EQ(open.begin(late), Begin::closed);
  EXPECT_EQ(open.count(), 0u);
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
    PeerCheck quick, thorough;  // check(), check_thoroughly()
  };
  Case cases[] = {
      {"both sources", PeerLookup(diagnostics(), tables({"/proc/net/tcp"})), PeerCheck::ours, PeerCheck::ours},
      // The tables are read only where a thorough answer is asked for.
      {"tables only", PeerLookup(UniqueFd(), tables({"/proc/net/tcp6", "/proc/net/tcp"})), PeerCheck::unknown,
       PeerCheck::ours},
      {"a table that lists nothing", PeerLookup(UniqueFd(), tables({"/dev/null"})), PeerCheck::unknown,
       PeerCheck::unknown},
      {"no source at all", PeerLookup(UniqueFd(), {}), PeerCheck::unknown, PeerCheck::unknown},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.lookup.check(own.accepted.get()), c.quick) << c.what;
    EXPECT_EQ(c.lookup.check_thoroughly(own.accepted.get()), c.thorough) << c.what;
  }
  // A socket that is no connection has no other end to serve.
  EXPECT_EQ(PeerLookup().check(own.listener.get()), PeerCheck::gone);
}

TEST(PeerUser, AConnectionWhoseOtherEndIsClosedIsGoneAndATableReadStopsAtItsTimeLimit) {
  OwnConnection own;
  ASSERT_TRUE(own.accepted);
  PeerLookup lookup;
  ASSERT_EQ(lookup.check(own.accepted.get()), PeerCheck::ours);
  // Sent and closed: the other end belongs to no process any more, whatever the kernel still
  // keeps of it (one in TIME_WAIT it reports as root's), and the tables are not read for it.
  own.client.reset();
  EXPECT_EQ(lookup.check(own.accepted.get()), PeerCheck::gone);
  EXPECT_EQ(lookup.check_thoroughly(own.accepted.get()), PeerCheck::gone);

  // Past its time limit a table read gives up, though the table lists the owner.
  OwnConnection other;
  PeerLookup tables_only(UniqueFd(), tables({"/proc/net/tcp"}));
  EXPECT_EQ(tables_only.check_thoroughly(other.accepted.get(), 10s), PeerCheck::ours);
  EXPECT_EQ(tables_only.check_thoroughly(other.accepted.get(), 0ms), PeerCheck::unknown);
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

namespace {

// Accepts that fail and succeed in turn, as at the descriptor limit where each failure makes
// room for the next accept. Scripted, as the sanitizers cannot run with no descriptor left.
struct ScriptedAcceptor {
  boost::asio::io_context& io;
  std::vector<bool> failures;
  std::size_t next = 0;
  auto get_executor() { return io.get_executor(); }
  bool is_open() const { return true; }
  template <class Executor, class Token>
  auto async_accept(Executor ex, Token&& token) {
    namespace asio = boost::asio;
    const bool fail = failures.at(next++);
    auto start = [fail, ex](auto handler) {
      asio::post(ex, [handler = std::move(handler), fail, ex]() mutable {
        std::move(handler)(fail ? make_error_code(asio::error::no_descriptors) : boost::system::error_code(),
                           asio::ip::tcp::socket(ex));
      });
    };
    return asio::async_initiate<Token, void(boost::system::error_code, asio::ip::tcp::socket)>(start, token);
  }
};

}  // namespace

TEST(AcceptLoop, FailuresBetweenSuccessesAreLoggedOnceInTheirPeriod) {
  namespace asio = boost::asio;
  asio::io_context io;
  ScriptedAcceptor acceptor{io, {true, false, true, false, true, false, true, false, true, false, true}};
  struct Hooks {
    asio::io_context& io;
    std::string_view where = "test";
    std::size_t served = 0, rooms = 0;
    auto socket_executor() { return io.get_executor(); }
    bool stopping() { return served == 5; }
    void make_room() { ++rooms; }
    void serve(asio::ip::tcp::socket) { ++served; }
  } hooks{io};
  ::testing::internal::CaptureStderr();
  asio::co_spawn(io, accept_connections(acceptor, hooks), asio::detached);
  io.run();
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(hooks.served, 5u);
  EXPECT_EQ(hooks.rooms, 5u) << "each failure makes room, reported or not";
  std::size_t lines = 0;
  for (auto at = log.find("[zelvo] test: accept failed, retrying: "); at != std::string::npos;
       at = log.find("[zelvo] test: accept failed", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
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
