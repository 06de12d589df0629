// The /pty route's counters: pages that come and go give back their slot once each and the
// bytes they held for a terminal that is not reading.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "claude/pty.hpp"
#include "server_fixture.hpp"

using namespace zelvo;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

using Page = beast::websocket::stream<asio::ip::tcp::socket>;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kPages = 32;
// What all pages may hold together: 32 pages of two 1 MiB frames fill it exactly.
constexpr std::size_t kAllPagesHold = 64 * kMiB;

struct PtyServerTest : zelvo::testing::ServerFixture {
  asio::io_context client_io;
  std::shared_ptr<TerminalSession> stuck;

  void SetUp() override {
    auto [sender, receiver] = AssistantEvents::make(runtime.executor());
    // Kept to the end: a task torn down with the runtime may still drop its Assistant.
    static auto* kept = new std::vector<std::unique_ptr<AssistantEvents::Sender>>;
    kept->push_back(std::make_unique<AssistantEvents::Sender>(sender));
    state->assistant = std::make_shared<Assistant>("uds:/tmp/zelvo-unit-none.sock", root / "data/workspace",
                                                   std::move(sender), runtime.executor(), runtime.blocking());
    ServerFixture::SetUp();
    // A Claude that reads nothing, its input already full: every frame a page sends waits.
    UniqueFd reader;
    auto terminal = open_terminal(runtime.executor(),
                                  ChildSpec{.program = "/bin/sh",
                                            .args = {"-c", "stty raw -echo; echo ready; sleep 60"},
                                            .env = {"PATH=/usr/bin:/bin"}},
                                  30, 100, reader);
    ASSERT_TRUE(terminal) << terminal.error().detail();
    stuck = *terminal;
    stuck->start_reader(std::move(reader));
    const std::string paste(kMiB, 'x');
    auto write = [&] {
      return asio::co_spawn(runtime.executor(), write_to_terminal(*stuck, paste, 200ms), asio::use_future).get();
    };
    while (write() == TerminalInput::Outcome::queued) {
    }
    state->assistant->session.set(stuck);
  }
  void TearDown() override {
    if (stuck) {
      state->assistant->session.take();
      stop_terminal(*stuck, 20, 10ms);
    }
    shutdown_assistant(*state->assistant);
    ServerFixture::TearDown();
  }

  // A page's upgrade: the page, or nothing with the status it was refused with.
  std::unique_ptr<Page> open_page(unsigned& status) {
    auto page = std::make_unique<Page>(client_io);
    page->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    page->set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
      req.set(beast::http::field::origin, fmt::format("http://127.0.0.1:{}", PORT()));
    }));
    beast::websocket::response_type res;
    beast::error_code ec;
    page->handshake(res, host(), "/pty?t=" + TOKEN(), ec);
    status = res.result_int();
    if (ec) return nullptr;
    page->binary(true);
    return page;
  }
  // Every 503 retried until a slot is free.
  std::unique_ptr<Page> open_page_when_free() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    unsigned status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (auto page = open_page(status)) return page;
      if (status != 503) break;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no /pty slot within 10 s (last status " << status << ")";
    return nullptr;
  }
  static void send_two_frames(Page& page) {
    const std::string frame(kMiB, 'k');
    page.write(asio::buffer(frame));
    page.write(asio::buffer(frame));
  }
  bool waiting_becomes(std::size_t bytes) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (state->pty_waiting.load() != bytes) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

}  // namespace

TEST_F(PtyServerTest, PagesThatCloseLeaveEverySlotAndAllTheWaitingRoom) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::vector<std::unique_ptr<Page>> pages;
    // The last round's sessions may still be ending.
    for (std::size_t i = 0; i < kPages; ++i) {
      pages.push_back(open_page_when_free());
      ASSERT_TRUE(pages.back());
      send_two_frames(*pages.back());
    }
    unsigned status = 0;
    EXPECT_FALSE(open_page(status));
    EXPECT_EQ(status, 503u) << "a 33rd page";
    ASSERT_TRUE(waiting_becomes(kAllPagesHold)) << "held: " << state->pty_waiting.load();

    // One page goes while the others stay: its slot comes back once, not more.
    pages.front()->next_layer().close();
    ASSERT_TRUE(waiting_becomes(kAllPagesHold - 2 * kMiB)) << "held: " << state->pty_waiting.load();
    pages.front() = open_page_when_free();
    ASSERT_TRUE(pages.front());
    EXPECT_FALSE(open_page(status)) << "a 33rd page while 32 are open";
    EXPECT_EQ(status, 503u);

    for (auto& page : pages) page->next_layer().close();
    EXPECT_TRUE(waiting_becomes(0)) << "held after every page closed: " << state->pty_waiting.load();
  }
}
