// Publish-to-receive latency of hub events at 10 pages connected to /ui, and the idle memory
// of zelvo-headless. Each page is a thread with a blocking WebSocket client, so the clients
// add as little of their own delay as possible. Prints figures; never fails on a number.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int kPages = 10;
constexpr int kRate = 1000;
constexpr int kSeconds = 5;
constexpr int kEvents = kRate * kSeconds;

Clock::time_point sent[kEvents];
std::atomic<int> ready{0};

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void page(std::string port, std::string token, std::vector<double>& latencies) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  websocket::stream<asio::ip::tcp::socket> ws(io);
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
  ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(beast::http::field::origin, "http://127.0.0.1:" + port);
  }));
  ws.handshake("127.0.0.1:" + port, "/ui?t=" + token);
  beast::flat_buffer buffer;
  while (static_cast<int>(latencies.size()) < kEvents) {
    beast::error_code ec;
    ws.read(buffer, ec);
    auto now = Clock::now();
    if (ec) break;
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (text.find("\"type\":\"replay\"") != std::string::npos) ++ready;
    auto at = text.find("\"seq\":");
    if (at == std::string::npos) continue;
    int seq = std::atoi(text.c_str() + at + 6);
    latencies.push_back(std::chrono::duration<double, std::milli>(now - sent[seq]).count());
  }
}

double percentile(std::vector<double>& v, double p) {
  std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p / 100 * v.size()));
  return v[i];
}

}  // namespace

int main() {
  const char* binary = std::getenv("ZELVO_HEADLESS");
  if (!binary) {
    std::puts("hub_pages: ZELVO_HEADLESS is not set");
    return 0;
  }
  auto dir = std::filesystem::temp_directory_path() / ("zelvo-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int url[2], pub[2];
  if (::pipe(url) != 0 || ::pipe(pub) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, url[1], 3);
  posix_spawn_file_actions_adddup2(&actions, pub[0], 4);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env = {"ZELVO_PORT=0", "ZELVO_URL_FD=3", "ZELVO_PUBLISH_FD=4",
                                  "HOME=" + dir.string(), "ZELVO_DATA_DIR=" + (dir / "data").string(),
                                  std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(binary), nullptr};
  pid_t child;
  if (posix_spawn(&child, binary, &actions, nullptr, argv, envp.data()) != 0) return 1;
  ::close(url[1]);
  ::close(pub[0]);

  std::string address;
  char c;
  while (::read(url[0], &c, 1) == 1 && c != '\n') address += c;
  auto port = address.substr(address.find(":", 6) + 1);
  port = port.substr(0, port.find('/'));
  auto token = address.substr(address.find("t=") + 2);

  std::this_thread::sleep_for(std::chrono::seconds(1));
  long idle = rss_kib(child);

  std::vector<std::vector<double>> latencies(kPages);
  std::vector<std::thread> pages;
  for (int i = 0; i < kPages; ++i) pages.emplace_back(page, port, token, std::ref(latencies[i]));
  while (ready < kPages) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto start = Clock::now();
  for (int seq = 0; seq < kEvents; ++seq) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(seq * 1'000'000LL / kRate));
    std::string line = "{\"type\":\"bench\",\"seq\":" + std::to_string(seq) +
                       ",\"text\":\"a typical caption line of about sixty characters in size\"}\n";
    sent[seq] = Clock::now();
    if (::write(pub[1], line.data(), line.size()) < 0) break;
  }
  // Pages that are still short of events after a second have lost some.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long busy = rss_kib(child);
  ::kill(child, SIGTERM);
  for (auto& t : pages) t.join();
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);

  std::vector<double> all;
  long lost = 0;
  for (auto& l : latencies) {
    all.insert(all.end(), l.begin(), l.end());
    lost += kEvents - static_cast<long>(l.size());
  }
  std::sort(all.begin(), all.end());
  std::printf("hub latency: %d pages on /ui, %d events/s for %d s (%d events each)\n", kPages, kRate, kSeconds, kEvents);
  std::printf("  publish-to-receive p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(all, 50),
              percentile(all, 99), all.back());
  std::printf("  texts lost by pages that keep up: %ld\n", lost);
  std::printf("  zelvo-headless resident memory: idle %.1f MiB, after the run %.1f MiB\n", idle / 1024.0, busy / 1024.0);
}
