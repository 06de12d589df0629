// The longest wait of one `publish` while pages connect to a hub that holds a full history
// (5000 finals), for finals of 150 and of 2000 characters: a page that connects late in a long
// call must not hold captions and answers back. One thread publishes a caption every 200 µs and
// times each call; four threads subscribe over and over, as pages that connect. The bound is
// 5 ms. Prints figures; never fails on a number.
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "hub.hpp"
#include "support.hpp"

using namespace bench;

namespace {

constexpr int kPages = 4;
constexpr int kSubscribesPerPage = 25;

zelvo::HubEvent final_caption(int n, std::size_t chars) {
  return {{"type", "caption"}, {"speaker", "Ana"}, {"text", std::to_string(n) + " " + std::string(chars, 'x')},
          {"at", 1'700'000'000'000 + n}};
}

void run(std::size_t chars) {
  zelvo::Hub hub;
  for (int i = 0; i < static_cast<int>(zelvo::Hub::kHistoryLimit); ++i) hub.publish(final_caption(i, chars));
  boost::asio::io_context io;
  std::atomic<int> pages_left{kPages};
  std::vector<double> subscribe_ms;
  std::mutex subscribe_mutex;  // guards subscribe_ms
  std::vector<std::thread> pages;
  for (int p = 0; p < kPages; ++p)
    pages.emplace_back([&] {
      for (int i = 0; i < kSubscribesPerPage; ++i) {
        auto t0 = Clock::now();
        auto sub = hub.subscribe(io.get_executor());
        double took = ms_since(t0);
        std::lock_guard lock(subscribe_mutex);
        subscribe_ms.push_back(took);
      }
      --pages_left;
    });
  std::vector<double> publish_ms;
  for (int n = 0; pages_left > 0; ++n) {
    auto event = final_caption(1'000'000 + n, chars);
    auto t0 = Clock::now();
    hub.publish(std::move(event));
    publish_ms.push_back(ms_since(t0));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (auto& t : pages) t.join();
  auto pub = spread(publish_ms);
  auto sub = spread(subscribe_ms);
  std::printf("hub_replay: finals of %zu characters, %d pages connecting %d times each to 5000 events: "
              "publish wait p50 %.3f ms, p99 %.3f ms, max %.3f ms (bound 5 ms; %zu publishes); "
              "subscribe p50 %.1f ms, max %.1f ms\n",
              chars, kPages, kSubscribesPerPage, pub.p50, pub.p99, pub.max, publish_ms.size(), sub.p50, sub.max);
}

}  // namespace

int main() {
  for (std::size_t chars : {150u, 2000u}) run(chars);
  return 0;
}
