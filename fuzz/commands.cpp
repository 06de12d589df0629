// A /ui frame of any content: decoded without a crash, and a handler runs only for a JSON object
// whose "type" names it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz.hpp"
#include "server/commands.hpp"
#include "util/json.hpp"

namespace {

struct Table {
  zelvo::CommandTable table;
  int runs = 0;
  zelvo::json last;
  Table() {
    for (const char* type : {"ask", "pin", "open", "relaunch", "new-session"}) {
      table.add(type, [this](std::shared_ptr<zelvo::AppState>, const zelvo::json& command)
                          -> boost::asio::awaitable<void> {
        ++runs;
        last = command;
        co_return;
      });
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static Table t;
  auto frame = fuzz_text(data, size);
  t.runs = 0;
  boost::asio::io_context io;
  auto dispatch = t.table.dispatch(nullptr, frame);
  boost::asio::co_spawn(io, std::move(dispatch), boost::asio::detached);
  io.run();
  if (t.runs > 0) {
    FUZZ_CHECK(t.runs == 1);
    FUZZ_CHECK(t.last.is_object() && t.last["type"].is_string());
    FUZZ_CHECK(t.table.has(t.last["type"].get<std::string>()));
  }
  return 0;
}
