// Bytes of any content on the application's messaging socket, through its real listener and
// readers: the answers taken do not depend on how the bytes arrive, and a connection reads
// as its lines would, each on a connection of its own, up to the first line that is not
// UTF-8 text.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "claude/assistant.hpp"
#include "claude/socket.hpp"
#include "fuzz.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace {

struct Socket {
  zelvo::Runtime runtime{zelvo::Runtime::CallerDriven{}};
  sockaddr_un addr{};
  std::vector<std::string> replies;

  Socket() {
    auto path = (scratch_folder("messaging") / "app.sock").string();
    addr.sun_family = AF_UNIX;
    FUZZ_CHECK(path.size() < sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    zelvo::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    FUZZ_CHECK(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    FUZZ_CHECK(::listen(listener.get(), 64) == 0);
    auto [sender, receiver] = zelvo::AssistantEvents::make(runtime.executor());
    auto assistant = std::make_shared<zelvo::Assistant>("uds:/nonexistent/zelvo-fuzz.sock", "/nonexistent",
                                                        std::move(sender), runtime.executor(), runtime.blocking());
    boost::asio::co_spawn(runtime.executor(), zelvo::serve_messaging_listener(assistant, std::move(listener)),
                          boost::asio::detached);
    boost::asio::co_spawn(runtime.executor(), collect(std::move(receiver)), boost::asio::detached);
  }

  boost::asio::awaitable<void> collect(zelvo::AssistantEvents::Receiver receiver) {
    while (auto event = co_await receiver.recv())
      if (auto* reply = std::get_if<zelvo::AssistantEvent::Reply>(&event->value)) replies.push_back(reply->text);
  }

  // The answers that one connection carrying these pieces brings.
  std::vector<std::string> deliver(const std::vector<std::string_view>& pieces) {
    replies.clear();
    zelvo::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int big = 1 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    FUZZ_CHECK(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    settle(runtime.io());
    for (auto piece : pieces) {
      // The reader may have hung up already, after a line that is not text.
      if (::send(fd.get(), piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
      settle(runtime.io());
    }
    fd.reset();
    settle(runtime.io());
    return std::move(replies);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static auto& s = *new Socket;
  auto text = fuzz_text(data, size);
  auto whole = s.deliver({text});

  std::vector<std::string_view> pieces;
  std::size_t step = size ? 1 + data[0] % 97 : 1;
  for (std::size_t at = 0; at < size; at += step) pieces.push_back(text.substr(at, step));
  FUZZ_CHECK(s.deliver(pieces) == whole);

  std::vector<std::string> one_by_one;
  bool complete = true;
  std::size_t lines = 0;
  for (auto rest = text; !rest.empty(); ++lines) {
    if (lines == 16) {
      complete = false;
      break;
    }
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    if (!zelvo::is_valid_utf8(line)) break;  // the reader stops there
    auto got = s.deliver({line});
    FUZZ_CHECK(got.size() <= 1);
    one_by_one.insert(one_by_one.end(), got.begin(), got.end());
  }
  if (complete) {
    FUZZ_CHECK(one_by_one == whole);
  } else {
    FUZZ_CHECK(one_by_one.size() <= whole.size() && std::equal(one_by_one.begin(), one_by_one.end(), whole.begin()));
  }
  return 0;
}
