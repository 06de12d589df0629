// Which local user is at the other end of a loopback TCP connection.
#include "server/peer_user.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>


namespace zelvo {

namespace {

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class T>
bool parse_number(std::string_view text, T& out, int base) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F61" (IPv4) or the 32-digit IPv6 form; IPv6 counts only as an IPv4-mapped address.
bool parse_endpoint(std::string_view text, std::uint32_t& addr, std::uint16_t& port) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || !parse_number(text.substr(colon + 1), port, 16)) return false;
  auto hex = text.substr(0, colon);
  if (hex.size() == 32) {
    // Four 32-bit words as the kernel prints them: ::ffff:a.b.c.d is 0, 0, the 0xFFFF word
    // (byte order of the machine), then the IPv4 address in the same form as in the IPv4 table.
    auto mapped = hex.substr(16, 8);
    if (hex.substr(0, 16) != "0000000000000000" || (mapped != "FFFF0000" && mapped != "0000FFFF")) return false;
    hex = hex.substr(24);
  }
  return hex.size() == 8 && parse_number(hex, addr, 16);
}

#ifdef __linux__
// Whether a socket id from the kernel is exactly local peer_addr:peer_port, remote
// our_addr:our_port (ports in network order); an IPv6 socket counts on the mapped addresses.
bool same_connection(const inet_diag_msg& msg, std::uint32_t peer_addr, std::uint16_t peer_port,
                     std::uint32_t our_addr, std::uint16_t our_port) {
  const auto& id = msg.id;
  if (id.idiag_sport != peer_port || id.idiag_dport != our_port) return false;
  if (msg.idiag_family == AF_INET) return id.idiag_src[0] == peer_addr && id.idiag_dst[0] == our_addr;
  auto mapped = [](const __be32* a, std::uint32_t v4) {
    return a[0] == 0 && a[1] == 0 && a[2] == htonl(0xFFFF) && a[3] == v4;
  };
  return msg.idiag_family == AF_INET6 && mapped(id.idiag_src, peer_addr) && mapped(id.idiag_dst, our_addr);
}
#endif

}  // namespace

std::optional<uid_t> socket_owner_in_table(std::string_view table, std::uint32_t peer_addr,
                                           std::uint16_t peer_port, std::uint32_t our_addr,
                                           std::uint16_t our_port) {
  while (!table.empty()) {
    auto nl = table.find('\n');
    auto line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    auto f = fields_of(line);
    if (f.size() < 8) continue;
    std::uint32_t local_addr = 0, remote_addr = 0;
    std::uint16_t local_port = 0, remote_port = 0;
    if (!parse_endpoint(f[1], local_addr, local_port) || !parse_endpoint(f[2], remote_addr, remote_port)) continue;
    if (local_addr != peer_addr || local_port != peer_port || remote_addr != our_addr || remote_port != our_port)
      continue;
    // A number that no uid_t holds is no owner, rather than a cut-down one.
    uid_t uid = 0;
    if (parse_number(f[7], uid, 10)) return uid;
  }
  return std::nullopt;
}

PeerLookup::PeerLookup() {
#ifdef __linux__
  diag_ = UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag_) {
    // A kernel without TCP diagnostics says "no such socket" to every question, which would
    // refuse every connection: it must answer for a socket that is there.
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (probe && ::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(probe.get(), 1) == 0 && ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      // A listener is asked for as the local end of a connection from nowhere.
      auto answer = ask_diag(addr.sin_addr.s_addr, ntohs(addr.sin_port), 0, 0);
      if (answer.kind == DiagAnswer::gone) diag_.reset();
    }
  }
  // The connecting end is an IPv4 socket, or an IPv6 one connected to a mapped address.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    UniqueFd fd(::open(table, O_RDONLY | O_CLOEXEC));
    if (fd) tables_.push_back(std::move(fd));
  }
#endif
}

PeerLookup::PeerLookup(UniqueFd diag, std::vector<UniqueFd> tables)
    : diag_(std::move(diag)), tables_(std::move(tables)) {}

DiagAnswer PeerLookup::ask_diag(std::uint32_t peer_addr, std::uint16_t peer_port, std::uint32_t our_addr,
                                std::uint16_t our_port) {
#ifdef __linux__
  std::lock_guard lock(diag_mutex_);
  if (!diag_) return {DiagAnswer::cannot_ask};
  peer_port = htons(peer_port);
  our_port = htons(our_port);
  alignas(nlmsghdr) char answer[8192];
  // An answer left over from a lookup that gave up early must not pass for this one's.
  while (::recv(diag_.get(), answer, sizeof answer, MSG_DONTWAIT) > 0) {
  }
  const std::uint32_t seq = ++seq_;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = seq;
  // An IPv4 lookup also finds an IPv6 socket connected to the mapped address.
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = peer_port;
  request.body.id.idiag_dport = our_port;
  request.body.id.idiag_src[0] = peer_addr;
  request.body.id.idiag_dst[0] = our_addr;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag_.get(), &request, sizeof request, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request))
    return {DiagAnswer::no_answer};
  // The kernel answers while it takes the request, so the answer is there already: never wait.
  ssize_t n = ::recv(diag_.get(), answer, sizeof answer, MSG_DONTWAIT);
  if (n < 0) return {DiagAnswer::no_answer};
  auto left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq != seq) continue;
    if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
      nlmsgerr error;
      std::memcpy(&error, NLMSG_DATA(h), sizeof error);
      return {error.error == -ENOENT ? DiagAnswer::gone : DiagAnswer::no_answer};
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return {DiagAnswer::no_answer};
    inet_diag_msg msg;
    std::memcpy(&msg, NLMSG_DATA(h), sizeof msg);
    // A lookup that finds no connection may fall back to a listener on the port: only the
    // exact connection counts, and it is the one there is.
    if (!same_connection(msg, peer_addr, peer_port, our_addr, our_port)) return {DiagAnswer::gone};
    // Closed by its process (TIME_WAIT, or an orphan still sending its last bytes): nobody
    // is there to read a reply, and the kernel reports such a socket as root's.
    if (msg.idiag_inode == 0) return {DiagAnswer::gone};
    return {DiagAnswer::owner, static_cast<uid_t>(msg.idiag_uid)};
  }
  return {DiagAnswer::no_answer};
#else
  (void)peer_addr, (void)peer_port, (void)our_addr, (void)our_port;
  return {DiagAnswer::cannot_ask};
#endif
}

std::optional<uid_t> PeerLookup::by_diag(std::uint32_t peer_addr, std::uint16_t peer_port, std::uint32_t our_addr,
                                         std::uint16_t our_port) {
  auto answer = ask_diag(peer_addr, peer_port, our_addr, our_port);
  if (answer.kind != DiagAnswer::owner) return std::nullopt;
  return answer.uid;
}

std::optional<PeerLookup::Ends> PeerLookup::ends_of(int fd, bool& gone) {
  sockaddr_in peer{}, ours{};
  socklen_t peer_len = sizeof peer, our_len = sizeof ours;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    gone = errno == ENOTCONN;  // reset before it was asked
    return std::nullopt;
  }
  if (peer.sin_family != AF_INET || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &our_len) != 0 ||
      ours.sin_family != AF_INET)
    return std::nullopt;
  return Ends{peer.sin_addr.s_addr, ours.sin_addr.s_addr, ntohs(peer.sin_port), ntohs(ours.sin_port)};
}

std::optional<uid_t> PeerLookup::from_tables(const Ends& ends, std::chrono::steady_clock::time_point deadline) {
  // Read again from their start; past the deadline the owner is unknown rather than late.
  std::unique_lock lock(tables_mutex_, deadline);
  if (!lock) return std::nullopt;
  std::string text;
  for (const auto& table : tables_) {
    text.clear();
    if (::lseek(table.get(), 0, SEEK_SET) != 0) continue;
    char chunk[16384];
    ssize_t n;
    while ((n = ::read(table.get(), chunk, sizeof chunk)) > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    }
    if (n < 0) continue;
    if (auto uid = socket_owner_in_table(text, ends.peer_addr, ends.peer_port, ends.our_addr, ends.our_port))
      return uid;
  }
  return std::nullopt;
}

std::optional<uid_t> PeerLookup::owner(int fd) {
#ifdef __linux__
  bool gone = false;
  auto ends = ends_of(fd, gone);
  if (!ends) return std::nullopt;
  auto answer = ask_diag(ends->peer_addr, ends->peer_port, ends->our_addr, ends->our_port);
  if (answer.kind == DiagAnswer::owner) return answer.uid;
  if (answer.kind != DiagAnswer::cannot_ask) return std::nullopt;
  return from_tables(*ends, std::chrono::steady_clock::now() + kTableReadLimit);
#else
  (void)fd;
  return std::nullopt;
#endif
}

PeerCheck PeerLookup::judge(uid_t uid) { return uid == ::geteuid() ? PeerCheck::ours : PeerCheck::other_user; }

#ifdef __linux__
PeerCheck PeerLookup::ask(int fd, std::optional<std::chrono::steady_clock::time_point> tables_by) {
  bool gone = false;
  auto ends = ends_of(fd, gone);
  if (!ends) return gone ? PeerCheck::gone : PeerCheck::unknown;
  auto answer = ask_diag(ends->peer_addr, ends->peer_port, ends->our_addr, ends->our_port);
  switch (answer.kind) {
    case DiagAnswer::owner: return judge(answer.uid);
    case DiagAnswer::gone: return PeerCheck::gone;
    case DiagAnswer::no_answer: return PeerCheck::unknown;
    case DiagAnswer::cannot_ask: break;
  }
  if (!tables_by) return PeerCheck::unknown;
  auto uid = from_tables(*ends, *tables_by);
  return uid ? judge(*uid) : PeerCheck::unknown;
}
#endif

PeerCheck PeerLookup::check(int fd) {
#ifdef __linux__
  return ask(fd, std::nullopt);
#else
  // macOS tells a TCP socket's owner to nobody but the kernel's own tools; there the Origin
  // check stays the only test.
  (void)fd;
  return PeerCheck::ours;
#endif
}

PeerCheck PeerLookup::check_thoroughly(int fd, std::chrono::milliseconds limit) {
#ifdef __linux__
  return ask(fd, std::chrono::steady_clock::now() + limit);
#else
  (void)limit;
  return check(fd);
#endif
}

PeerLookup& peer_lookup() {
  static PeerLookup lookup;
  return lookup;
}

std::optional<uid_t> socket_owner_by_diag(std::uint32_t peer_addr, std::uint16_t peer_port, std::uint32_t our_addr,
                                          std::uint16_t our_port) {
  return peer_lookup().by_diag(peer_addr, peer_port, our_addr, our_port);
}

std::optional<uid_t> connection_peer_uid(int fd) { return peer_lookup().owner(fd); }

}  // namespace zelvo
