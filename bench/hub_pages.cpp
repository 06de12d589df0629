// Latency from a line written to zelvo-headless's test-only publish pipe (read, parsed as JSON,
// published into the hub) to its text at each of 10 pages connected to /ui, at 1000 events
// per second, and the idle memory of zelvo-headless, next to a bare loopback round trip of the
// same run. Each page is a thread with a blocking WebSocket client, so the clients add as little of
// their own delay as possible. Prints figures; never fails on a number.
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "support.hpp"

using namespace bench;

namespace {

constexpr int kPages = 10;
constexpr int kRate = 1000;
constexpr int kSeconds = 5;
constexpr int kEvents = kRate * kSeconds;

Clock::time_point sent[kEvents];
std::atomic<int> ready{0};

void page(const Headless& z, std::vector<double>& latencies) {
  asio::io_context io;
  auto ws = z.page(io);
  beast::flat_buffer buffer;
  while (static_cast<int>(latencies.size()) < kEvents) {
    auto text = read_text(*ws, buffer);
    auto now = Clock::now();
    if (!text) break;
    if (text->find("\"type\":\"replay\"") != std::string::npos) ++ready;
    int seq = event_seq(*text);
    if (seq >= 0 && seq < kEvents) latencies.push_back(ms_since(sent[seq], now));
  }
}

}  // namespace

int main() {
  auto z = Headless::start();
  if (!z) {
    std::puts("hub_pages: ZELVO_HEADLESS is not set or zelvo-headless did not start");
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long idle = rss_kib(z->pid());
  auto rt = loopback_round_trip();

  std::vector<std::vector<double>> latencies(kPages);
  std::vector<std::thread> pages;
  for (int i = 0; i < kPages; ++i) pages.emplace_back(page, std::cref(*z), std::ref(latencies[i]));
  while (ready < kPages) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto start = Clock::now();
  for (int seq = 0; seq < kEvents; ++seq) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(seq * 1'000'000LL / kRate));
    sent[seq] = Clock::now();
    if (!z->publish("{\"type\":\"bench\",\"seq\":" + std::to_string(seq) +
                    ",\"text\":\"a typical caption line of about sixty characters in size\"}\n"))
      break;
  }
  // Pages that are still short of events after a second have lost some.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long busy = rss_kib(z->pid());
  z->stop();
  for (auto& t : pages) t.join();

  std::vector<double> all;
  long lost = 0;
  for (auto& l : latencies) {
    all.insert(all.end(), l.begin(), l.end());
    lost += kEvents - static_cast<long>(l.size());
  }
  std::printf("publish pipe -> hub -> /ui page latency: %d pages, %d events/s for %d s (%d events each)\n", kPages,
              kRate, kSeconds, kEvents);
  std::printf("  bare loopback round trip in this run: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", rt.p50, rt.p99,
              rt.max);
  std::printf("  line written to the pipe -> text read by a page: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(all, 50),
              percentile(all, 99), percentile(all, 100));
  std::printf("  texts lost by pages that keep up: %ld\n", lost);
  std::printf("  zelvo-headless resident memory: idle %.1f MiB, after the run %.1f MiB\n", idle / 1024.0, busy / 1024.0);
}
