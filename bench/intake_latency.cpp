// Added latency of call intake, measured with native clients so the figures are the
// application's, next to a bare loopback round trip of the same run:
//   1. a final caption frame sent on /ext -> its message line at the Claude Code session's
//      socket, the application's debounce included;
//   2. an answer line written to the application's socket -> the "answer" event at a page.
// The stand-in Claude Code is launched as usual and then told not to answer; this driver takes
// over its socket's address (a new listener at the same path), so it sees each line the moment
// the application delivers it, and writes the answers itself in the session's wire format.
// Prints figures; never fails on a number.
//
//   ZELVO_HEADLESS=build/zelvo-headless ZELVO_SOURCE_DIR=. build/bench_intake_latency [finals=500]
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "extension_id.hpp"
#include "support.hpp"

using namespace bench;

namespace {

int unix_listen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return -1;
  return fd;
}

bool unix_send(const std::string& path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (fd >= 0) ::close(fd);
  return ok;
}

// The time at which a delivery's message line (not its auth line) has fully arrived.
Clock::time_point accept_message(int listener) {
  int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::string got;
  char buf[4096];
  Clock::time_point at{};
  for (;;) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, n);
    if (at == Clock::time_point{} && got.find("\"type\":\"user\"") != std::string::npos && got.back() == '\n')
      at = Clock::now();
  }
  ::close(conn);
  return at;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out + "\"";
}

void report(const char* name, const std::vector<double>& v) {
  std::printf("  %s: n=%zu p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", name, v.size(), percentile(v, 50),
              percentile(v, 99), percentile(v, 100));
}

}  // namespace

int main(int argc, char** argv) {
  const char* source = std::getenv("ZELVO_SOURCE_DIR");
  if (!std::getenv("ZELVO_HEADLESS") || !source) {
    std::puts("intake_latency: ZELVO_HEADLESS or ZELVO_SOURCE_DIR is not set");
    return 0;
  }
  const int finals = argc > 1 ? std::atoi(argv[1]) : 500;
  auto standin_dir = std::filesystem::temp_directory_path() / ("zelvo-bench-standin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(standin_dir);
  std::ofstream(standin_dir / "script.json") << R"({"answer":{"none":true}})";
  auto standin_bin = std::filesystem::path(source) / "tests/standin";
  auto z = Headless::start({"SHELL=" + (standin_bin / "login-shell").string(), "STANDIN_DIR=" + standin_dir.string()},
                           "{}\n");
  if (!z) return 1;

  asio::io_context io;
  beast::flat_buffer buffer;
  auto page = z->page(io);
  for (bool ready = false; !ready;) {
    auto text = read_text(*page, buffer);
    if (!text) return 1;
    ready = text->find("\"state\":\"ready\"") != std::string::npos;
  }

  // The session's socket, from its record; the driver listens at that path from now on.
  std::string session_socket;
  for (auto& entry : std::filesystem::directory_iterator(z->dir() / ".claude/sessions")) {
    if (entry.path().extension() != ".json") continue;
    std::stringstream record;
    record << std::ifstream(entry.path()).rdbuf();
    auto text = record.str();
    auto at = text.find("\"messagingSocketPath\":\"");
    if (at != std::string::npos) session_socket = text.substr(at + 23, text.find('"', at + 23) - at - 23);
  }
  if (session_socket.empty()) return 1;
  int listener = unix_listen(session_socket);
  if (listener < 0) return 1;
  const std::string app_socket = "/tmp/cc-socks/" + std::to_string(z->pid()) + ".sock";
  const std::string from = "uds:" + session_socket;

  auto ext = std::make_unique<Page>(io);
  {
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ext->next_layer(), resolver.resolve("127.0.0.1", z->port()));
    ext->next_layer().set_option(asio::ip::tcp::no_delay(true));
    ext->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::origin, "chrome-extension://" ZELVO_EXTENSION_ID);
    }));
    ext->handshake("127.0.0.1:" + z->port(), "/ext");
  }

  auto rt = loopback_round_trip();
  const std::string reply =
      R"({"q":"Export limits","bullets":["Up to 10k rows","CSV or JSON"],"links":[{"title":"Docs","url":"https://docs.example/export"}]})";
  const std::string content = "<cross-session-message from=\"" + from +
                              "\" from-name=\"claude\" from-mode=\"prompting\">\n" + reply + "\n</cross-session-message>";
  boost::uuids::random_generator uuid;
  std::vector<double> to_session, to_page;
  for (int i = 0; i < finals; ++i) {
    auto ms = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count());
    std::string frame = R"({"type":"final","id":1,"speaker":"Ana","text":"question number )" + std::to_string(i) +
                        R"(, how big can an export get?","revised":false,"replaces":"","spokenAt":)" + ms +
                        R"(,"ts":)" + ms + "}";
    auto t0 = Clock::now();
    ext->write(asio::buffer(frame));
    auto t1 = accept_message(listener);
    to_session.push_back(ms_since(t0, t1));

    std::string line = "{\"from\":" + json_string(from) + ",\"message\":{\"content\":" + json_string(content) +
                       ",\"role\":\"user\"},\"msgV\":1,\"msg_id\":\"" + boost::uuids::to_string(uuid()) +
                       "\",\"priority\":\"next\",\"type\":\"user\"}\n";
    auto t2 = Clock::now();
    if (!unix_send(app_socket, line)) return 1;
    for (bool answered = false; !answered;) {
      auto text = read_text(*page, buffer);
      if (!text) return 1;
      answered = text->find("\"type\":\"answer\"") != std::string::npos;
    }
    to_page.push_back(ms_since(t2));
  }
  ::close(listener);
  z->stop();
  std::filesystem::remove_all(standin_dir);

  std::printf("intake latency over %d finals; bare loopback round trip in this run: p50 %.3f ms, p99 %.3f ms, "
              "max %.3f ms\n",
              finals, rt.p50, rt.p99, rt.max);
  report("final on /ext -> line at the session's socket (debounce included)", to_session);
  report("answer at the app's socket -> \"answer\" at a page", to_page);
}
