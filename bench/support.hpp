// Shared by the native benchmarks: zelvo-headless as a child process with its test-only publish
// pipe, blocking /ui page clients, percentiles and a bare loopback round trip for scale.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

extern char** environ;

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using Page = websocket::stream<asio::ip::tcp::socket>;

// The default for `to` is evaluated at each call, so ms_since(t0) measures up to the moment of the
// call. Fractions are kept: 1500 µs gives 1.5.
inline double ms_since(Clock::time_point from, Clock::time_point to = Clock::now()) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The value below which p percent of the sorted values lie.
inline double percentile(std::vector<double> v, double p) {
  // An empty list gives 0, so a run without samples can still print its figures.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Of 2000 values, p50 is index 1000 and p99 is index 1980. For p = 100 the product is 2000, one
  // past the end, and the clamp turns it into 1999, the maximum.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100 * v.size()))];
}

// Finds the line that begins with the field name and a colon; atol skips the blanks and stops at
// the unit, so "VmRSS:   5120 kB" gives 5120. The result is -1 when the process is gone or has no
// such field.
inline long status_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key = std::string(field) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}
inline long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

// Counts the entries of the process's fd folder. The error_code overloads keep a process that
// exits during the count from raising an exception; a folder that can't be opened gives 0.
inline long open_fds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// zelvo-headless on a port of the system's choosing, with a fresh HOME and data folder.
class Headless {
 public:
  // Returns nothing when ZELVO_HEADLESS is unset or the child gives no address. A config text
  // becomes config.json, so the assistant launches.
  static std::optional<Headless> start(std::vector<std::string> extra_env = {}, std::string config = {}) {
    const char* binary = std::getenv("ZELVO_HEADLESS");
    if (!binary) return std::nullopt;
    // From here on an early return destroys h, whose stop() ends a child that was started and
    // removes the folder.
    Headless h;
    // The pid separates benchmark processes and the counter separates instances within one, so
    // folders never clash between children that run at once.
    h.dir_ = std::filesystem::temp_directory_path() / ("zelvo-bench-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(counter()++));
    std::filesystem::create_directories(h.dir_ / "data");
    if (!config.empty()) std::ofstream(h.dir_ / "data/config.json") << config;
    int url[2], pub[2];
    // Close-on-exec keeps the original pipe ends out of this child and later ones; the copies made
    // at 3 and 4 below do not carry the flag.
    if (::pipe2(url, O_CLOEXEC) != 0 || ::pipe2(pub, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters. With only 0 to 2 open, url is 3 and 4 and pub is 5 and 6: this copies 4
    // to 3, and the next action then overwrites 4 with 5. The other way round, the address pipe's
    // write end would be lost before it was copied.
    posix_spawn_file_actions_adddup2(&actions, url[1], 3);
    posix_spawn_file_actions_adddup2(&actions, pub[0], 4);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child's environment is built from nothing, and only PATH is taken over. The two
    // descriptor numbers must match the targets of the dup2 actions above.
    std::vector<std::string> env = {"ZELVO_PORT=0", "ZELVO_URL_FD=3", "ZELVO_PUBLISH_FD=4", "ZELVO_WARMUP=off",
                                    "HOME=" + h.dir_.string(), "ZELVO_DATA_DIR=" + (h.dir_ / "data").string(),
                                    std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must not change or go away before the
    // spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(binary), nullptr};
    // posix_spawn does not search PATH, so ZELVO_HEADLESS has to be a path to the binary. It
    // returns the error number itself, and 0 means success.
    int spawned = posix_spawn(&h.pid_, binary, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(url[1]);
    ::close(pub[0]);
    // h owns this end from now on, so stop() closes it on the failure paths too. As the parent's
    // copy of the address pipe's write end is closed, the read below meets end of file if the
    // child exits without a line.
    h.publish_fd_ = pub[1];
    if (spawned != 0) {
      ::close(url[0]);
      return std::nullopt;
    }
    std::string address;
    char c;
    while (::read(url[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(url[0]);
    auto host = address.find("127.0.0.1:");
    if (host == std::string::npos) return std::nullopt;
    h.port_ = address.substr(host + 10, address.find('/', host) - host - 10);
    h.token_ = address.substr(address.find("t=") + 2);
    // Cuts "abc&x=1" to "abc". Without an ampersand find gives npos, and substr keeps the whole
    // rest.
    h.token_ = h.token_.substr(0, h.token_.find('&'));
    return h;
  }

  Headless() = default;
  Headless(Headless&& o) noexcept { *this = std::move(o); }
  // Swapping hands each child to exactly one owner. A moved-from object made by the move
  // constructor holds only defaults, so its destructor neither ends the child nor removes the
  // folder.
  Headless& operator=(Headless&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(publish_fd_, o.publish_fd_);
    std::swap(port_, o.port_);
    std::swap(token_, o.token_);
    std::swap(dir_, o.dir_);
    return *this;
  }
  ~Headless() { stop(); }

  void stop() {
    // May be called again, as the destructor does after an explicit stop: each resource is marked
    // as released. The check on pid_ also matters because kill with -1 would signal every process
    // this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (publish_fd_ >= 0) ::close(publish_fd_);
    publish_fd_ = -1;
    // The child has been waited for by now, so it can no longer write into the folder while it is
    // removed.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  // Test-only: publishes one event line into the hub.
  bool publish(const std::string& line) const {
    // The line must bring its own line feed. A full pipe blocks the caller until the child reads,
    // and a partial write counts as failure.
    return ::write(publish_fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  // A connected /ui page; small_buffer makes a page that stops reading overflow soon.
  std::unique_ptr<Page> page(asio::io_context& io, bool small_buffer = false) const {
    // The stream uses io, so the caller's io_context must outlive the returned page.
    auto ws = std::make_unique<Page>(io);
    asio::ip::tcp::resolver resolver(io);
    auto& sock = ws->next_layer();
    sock.open(asio::ip::tcp::v4());
    if (small_buffer) sock.set_option(asio::socket_base::receive_buffer_size(4096));
    asio::connect(sock, resolver.resolve("127.0.0.1", port_));
    sock.set_option(asio::ip::tcp::no_delay(true));
    // The decorator adds the server's own address as Origin to the upgrade request, so it has to
    // be set before the handshake.
    ws->set_option(websocket::stream_base::decorator([port = port_](websocket::request_type& req) {
      req.set(beast::http::field::origin, "http://127.0.0.1:" + port);
    }));
    // A refused connection or handshake throws; the page socket benchmark catches this and counts
    // the page as failed or its texts as lost.
    ws->handshake("127.0.0.1:" + port_, "/ui?t=" + token_);
    return ws;
  }

  pid_t pid() const { return pid_; }
  const std::string& port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  int publish_fd_ = -1;
  std::string port_;
  std::string token_;
  std::filesystem::path dir_;
};

// Reads one text frame; nullopt when the connection ended.
inline std::optional<std::string> read_text(Page& ws, beast::flat_buffer& buffer) {
  beast::error_code ec;
  // read appends to the buffer, so the previous message must go first or its text would come back
  // in front of the new one.
  buffer.consume(buffer.size());
  ws.read(buffer, ec);
  if (ec) return std::nullopt;
  return beast::buffers_to_string(buffer.data());
}

// The "seq" of a benchmark event, or -1.
inline int event_seq(const std::string& text) {
  // The key with its quotes and colon is 6 characters long, and atoi stops at the comma: "seq":42,
  // gives 42. Texts without the key, such as the replay, give -1.
  auto at = text.find("\"seq\":");
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 6);
}

struct Spread {
  double p50, p99, max;
};
inline Spread spread(const std::vector<double>& v) { return {percentile(v, 50), percentile(v, 99), percentile(v, 100)}; }

// p50, p99 and max of a bare 64-byte TCP round trip on loopback between two threads of this process:
// the floor that any figure of the same run stands on.
inline Spread loopback_round_trip(int trips = 2000) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  // Connecting before accepting works on one thread because the kernel completes the connection in
  // the listener's backlog.
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  client.set_option(asio::ip::tcp::no_delay(true));
  server.set_option(asio::ip::tcp::no_delay(true));
  // Both sides run the same number of trips, and asio::read returns only when all 64 bytes are
  // there, so the two stay in step and this thread ends by itself.
  std::thread echo([&] {
    char buf[64];
    for (int i = 0; i < trips; ++i) {
      boost::system::error_code ec;
      asio::read(server, asio::buffer(buf), ec);
      if (ec) return;
      asio::write(server, asio::buffer(buf), ec);
    }
  });
  std::vector<double> times;
  char buf[64] = {};
  for (int i = 0; i < trips; ++i) {
    auto t0 = Clock::now();
    asio::write(client, asio::buffer(buf));
    asio::read(client, asio::buffer(buf));
    times.push_back(ms_since(t0));
  }
  echo.join();
  return spread(times);
}

}  // namespace bench
