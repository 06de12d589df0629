// The page's commands: each subsystem registers its own; the /ui session dispatches frames.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace zelvo {

struct AppState;

// Runs a command to completion inside the page's session; a command that must not hold the
// session up spawns its own task. Every effect reaches the page as hub events.
using CommandHandler =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<AppState>, const json& command)>;

class CommandTable {
 public:
  void add(std::string type, CommandHandler handler);
  // A frame that is not a JSON object with a string "type", or names no registered command,
  // is ignored without a word.
  boost::asio::awaitable<void> dispatch(std::shared_ptr<AppState> state, std::string_view frame) const;
  bool has(std::string_view type) const;

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

}  // namespace zelvo
