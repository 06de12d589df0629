// Load on the page socket, with native page clients so the figures are the server's:
//   1. 1000 pages connecting and leaving in a loop: time to the replay, memory and descriptors;
//   2. as many pages as the server admits at once at 10,000 events per second: latency from the
//      test-only publish pipe to each page, and texts lost;
//   3. 10 pages at 1000 events per second with and without one page that stops reading: what
//      the stalled page costs the others.
// Prints figures beside a bare loopback round trip of the same run; never fails on a number.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/limits.hpp"
#include "support.hpp"

using namespace bench;

namespace {

// Sockets of this machine in TIME_WAIT (the churn's own closed connections among them): every
// socket table the kernel prints grows with them.
long time_wait_sockets() {
  long n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      n += state == "06";
    }
  }
  return n;
}

// Connects, waits for the replay that ends the snapshot, and leaves.
void churn(const Headless& z, int pages, int threads, std::vector<double>& to_replay, std::atomic<int>& failed) {
  std::vector<std::thread> workers;
  std::vector<std::vector<double>> times(threads);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      asio::io_context io;
      beast::flat_buffer buffer;
      for (int i = t; i < pages; i += threads) {
        try {
          auto t0 = Clock::now();
          auto ws = z.page(io);
          for (;;) {
            auto text = read_text(*ws, buffer);
            if (!text) throw std::runtime_error("closed");
            if (text->find("\"type\":\"replay\"") != std::string::npos) break;
          }
          times[t].push_back(ms_since(t0));
          ws->close(websocket::close_code::normal);
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  for (auto& t : times) to_replay.insert(to_replay.end(), t.begin(), t.end());
}

struct FanOut {
  std::vector<double> latencies;  // pages that keep up
  long lost = 0;
  long rss_after = 0;
};

// `pages` reading pages (and `stalled` that never read) while `rate` events/s are published for
// `seconds`; each event carries `pad` bytes of text.
FanOut fan_out(int pages, int stalled, int rate, int seconds, std::size_t pad) {
  FanOut out;
  auto z = Headless::start();
  if (!z) return out;
  const int events = rate * seconds;
  std::vector<Clock::time_point> sent(events);
  std::atomic<int> ready{0};
  std::vector<std::vector<double>> lat(pages);
  std::vector<std::thread> readers;
  std::atomic<bool> done{false};
  for (int p = 0; p < pages; ++p) {
    readers.emplace_back([&, p] {
      asio::io_context io;
      std::unique_ptr<Page> ws;
      try {
        ws = z->page(io);
      } catch (const std::exception&) {
        ++ready;  // refused: counts as lost texts below
        return;
      }
      beast::flat_buffer buffer;
      int got = 0;
      while (got < events && !done) {
        auto text = read_text(*ws, buffer);
        auto now = Clock::now();
        if (!text) break;
        if (text->find("\"type\":\"replay\"") != std::string::npos) ++ready;
        int seq = event_seq(*text);
        if (seq < 0 || seq >= events) continue;
        ++got;
        lat[p].push_back(ms_since(sent[seq], now));
      }
    });
  }
  asio::io_context stalled_io;
  std::vector<std::unique_ptr<Page>> idle;
  for (int s = 0; s < stalled; ++s) {
    try {
      idle.push_back(z->page(stalled_io, true));
    } catch (const std::exception&) {
    }
  }
  while (ready < pages) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::string text(pad, 'x');
  auto start = Clock::now();
  for (int seq = 0; seq < events; ++seq) {
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(seq * 1'000'000'000LL / rate));
    sent[seq] = Clock::now();
    if (!z->publish("{\"type\":\"bench\",\"seq\":" + std::to_string(seq) + ",\"text\":\"" + text + "\"}\n")) break;
  }
  // Pages that are still short of events after two seconds have lost some.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  out.rss_after = rss_kib(z->pid());
  done = true;
  z->stop();
  for (auto& r : readers) r.join();
  for (auto& l : lat) {
    out.latencies.insert(out.latencies.end(), l.begin(), l.end());
    out.lost += events - static_cast<long>(l.size());
  }
  return out;
}

void print_fan_out(const char* name, const FanOut& f) {
  std::printf("  %s: pipe -> page p50 %.3f ms, p99 %.3f ms, max %.3f ms, texts lost by pages that keep up %ld, "
              "resident %.1f MiB\n",
              name, percentile(f.latencies, 50), percentile(f.latencies, 99), percentile(f.latencies, 100), f.lost,
              f.rss_after / 1024.0);
}

}  // namespace

int main() {
  if (!std::getenv("ZELVO_HEADLESS")) {
    std::puts("page_sockets: ZELVO_HEADLESS is not set");
    return 0;
  }
  auto rt = loopback_round_trip();
  std::printf("page sockets; bare loopback round trip in this run: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", rt.p50,
              rt.p99, rt.max);

  {
    auto z = Headless::start();
    if (!z) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long rss0 = rss_kib(z->pid()), fds0 = open_fds(z->pid());
    std::printf("1. 1000 pages connecting and leaving, 8 at a time, 5 rounds (start: %.1f MiB, %ld descriptors)\n",
                rss0 / 1024.0, fds0);
    for (int round = 1; round <= 5; ++round) {
      std::vector<double> times;
      std::atomic<int> failed{0};
      auto t0 = Clock::now();
      churn(*z, 1000, 8, times, failed);
      double secs = ms_since(t0) / 1000;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::printf("  round %d: %.0f pages/s, connect to replay p50 %.3f ms p99 %.3f ms max %.3f ms, failed %d, "
                  "resident %.1f MiB, descriptors %ld, sockets in TIME_WAIT %ld\n",
                  round, times.size() / secs, percentile(times, 50), percentile(times, 99), percentile(times, 100),
                  failed.load(),
                  rss_kib(z->pid()) / 1024.0, open_fds(z->pid()), time_wait_sockets());
    }
  }

  // The server admits a fixed number of pages at once; more get 503.
  const int pages = static_cast<int>(zelvo::kPageConnectionLimit);
  std::printf("2. %d pages (the most the server admits at once), 10,000 events/s for 3 s\n", pages);
  print_fan_out("pages", fan_out(pages, 0, 10000, 3, 60));

  std::puts("3. 10 pages, 1000 events/s of 1 KiB for 5 s, with and without one page that stops reading");
  print_fan_out("without", fan_out(10, 0, 1000, 5, 1024));
  print_fan_out("with a stalled page", fan_out(10, 1, 1000, 5, 1024));
}
