// Messaging latency: from a send call to the message line at the Claude Code session's
// socket, and from the session's answer to the Reply event; p50, p99 and max over 1000 messages.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "claude/assistant.hpp"
#include "claude/socket.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

using namespace zelvo;
using Clock_ = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kMessages = 1000;

// The struct starts zeroed and the copy stops one byte short of sun_path, so the path is
// terminated whatever its length. A longer path would be cut, which is why the sockets here sit
// directly in a short folder under /tmp.
sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// The unlink comes first because bind refuses a path that already exists, even one left by a
// closed socket. A failed socket call also ends in the abort, since bind then gets -1.
int listen_at(const fs::path& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = address_of(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) std::abort();
  return fd;
}

// Waits for one value set by another thread.
template <class T>
struct Slot {
  std::mutex mutex;  // guards value
  std::condition_variable cv;
  std::optional<T> value;
  // The slot holds one value: a second put before a take replaces the first. The main loop
  // therefore takes each time stamp before it causes the next one.
  void put(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
    cv.notify_all();
  }
  T take() {
    std::unique_lock lock(mutex);
    // The predicate covers a value put before the wait began as well as a wakeup without a value.
    cv.wait(lock, [&] { return value.has_value(); });
    T v = std::move(*value);
    // Emptying the slot makes the next take wait for the next message instead of returning this
    // one again.
    value.reset();
    return v;
  }
};

void print(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  // The rank is cut to a whole index: of 1000 values, p50 is index 499 (0.50 * 999 = 499.5) and
  // p99 is index 989. The list must not be empty.
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * (us.size() - 1))]; };
  std::printf("%-52s p50 %8.1f us   p99 %8.1f us   max %8.1f us   (n=%zu)\n", what, at(0.50), at(0.99), us.back(),
              us.size());
}

}  // namespace

int main() {
  char pattern[] = "/tmp/zelvo-bench-XXXXXX";
  fs::path dir = ::mkdtemp(pattern);
  ::setenv("HOME", dir.c_str(), 1);
  fs::create_directories(dir / ".claude/sessions");
  // The file name starts with this process's pid, the same pid the session record below carries.
  // The temporary stream closes at the end of the statement, so the key is on disk before the
  // assistant exists.
  std::ofstream(dir / ".claude/sessions" / (std::to_string(::getpid()) + ".bench.key")) << R"({"peerToken":"0123456789abcdef0123456789abcdef"})";

  Runtime runtime;
  auto [sender, receiver] = AssistantEvents::make(runtime.executor());
  fs::path own = dir / "zelvo.sock", session_socket = dir / "claude.sock";
  auto assistant = std::make_shared<Assistant>("uds:" + own.string(), dir, std::move(sender), runtime.executor(),
                                               runtime.blocking());
  // No session is launched: the state is filled in by hand, with this process as the session and
  // the socket that the thread below accepts on. This has to precede the first send.
  assistant->state.with([&](AssistantState& s) {
    s.session = SessionInfo{static_cast<std::uint32_t>(::getpid()), session_socket.string(), "idle", std::nullopt};
    s.status = "ready";
  });
  // listen_at runs here, on the main thread, so the socket already listens when co_spawn returns.
  // A connection made before the coroutine gets to run waits in the backlog.
  boost::asio::co_spawn(runtime.executor(), serve_messaging_listener(assistant, UniqueFd(listen_at(own))),
                        boost::asio::detached);

  // The answer loop's place: the moment each Reply arrives.
  Slot<Clock_::time_point> replied;
  boost::asio::co_spawn(
      runtime.executor(),
      [&replied, rx = std::move(receiver)]() mutable -> boost::asio::awaitable<void> {
        // Other events are read and dropped, so only a Reply fills the slot. The time is taken
        // here, which keeps the main thread's wakeup out of the figure.
        while (auto e = co_await rx.recv())
          if (std::holds_alternative<AssistantEvent::Reply>(e->value)) replied.put(Clock_::now());
      },
      boost::asio::detached);

  // The session's socket: the moment each message line is complete.
  Slot<Clock_::time_point> arrived;
  int session_fd = listen_at(session_socket);
  std::thread session([&] {
    for (;;) {
      int c = ::accept(session_fd, nullptr, nullptr);
      // This is the thread's way out: accept fails once main shuts the listening socket down.
      if (c < 0) return;
      std::string bytes;
      char buf[8192];
      ssize_t n;
      bool done = false;
      while (!done && (n = ::read(c, buf, sizeof buf)) > 0) {
        bytes.append(buf, static_cast<std::size_t>(n));
        // The auth line, then the message line: its line feed ends the message.
        done = std::count(bytes.begin(), bytes.end(), '\n') >= 2;
      }
      // The stamp is taken before the drain below, so the time the sender needs to close its end
      // is not counted for this message.
      if (done) arrived.put(Clock_::now());
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    }
  });

  const std::string text = "Me: what does the enterprise plan include?\nThem: and is SSO part of it?";
  // Built once, outside the timed part. JSON escapes the line feeds inside the content, so the one
  // appended at the end is the only raw one and ends the message.
  const std::string answer =
      dump_compact(json{{"from", "uds:" + session_socket.string()},
                        {"message", {{"content", "<cross-session-message from=\"uds:x\" from-name=\"claude\" "
                                                 "from-mode=\"prompting\">\n{\"q\":\"Enterprise plan\",\"bullets\":[\"SSO "
                                                 "included\"],\"links\":[]}\n</cross-session-message>"},
                                     {"role", "user"}}},
                        {"msgV", 1}, {"msg_id", "x"}, {"priority", "next"}, {"type", "user"}}) + "\n";

  std::vector<double> to_socket, to_event;
  for (int i = 0; i < kMessages + 50; ++i) {  // the first 50 warm the caches and are not counted
    // The clock starts before the coroutine is handed to the runtime, so the figure includes the
    // wait until it is scheduled.
    auto t0 = Clock_::now();
    auto result = boost::asio::co_spawn(runtime.executor(),
                                        send_cross_session_message(assistant, text, MessageKind::Auto, std::nullopt),
                                        boost::asio::use_future);
    auto t1 = arrived.take();
    // Waiting for the send to finish keeps its remaining work from overlapping the answer timed
    // next.
    if (!result.get()) {
      std::fprintf(stderr, "send failed\n");
      return 1;
    }
    // Creating the socket and connecting belong to the second figure, as each answer comes over a
    // connection of its own.
    auto t2 = Clock_::now();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = address_of(own);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return 1;
    ::close(fd);
    auto t3 = replied.take();
    if (i < 50) continue;
    to_socket.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    to_event.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }
  print("send call -> message line at the session's socket", to_socket);
  print("session's answer -> Reply event", to_event);

  ::shutdown(session_fd, SHUT_RDWR);
  ::close(session_fd);
  // The shutdown above wakes the blocked accept; without it this join would not return.
  session.join();
  runtime.stop();
  fs::remove_all(dir);
  // _Exit runs no destructors and need not flush stdio, so the printed figures have to be pushed
  // out first.
  std::fflush(stdout);
  std::_Exit(0);
}
