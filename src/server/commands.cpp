// The page's commands.
#include "server/commands.hpp"

#include "app.hpp"

namespace zelvo {

// Maps each command type to a handler and runs the one a frame names. Adding a type again replaces
// its handler. dispatch awaits the handler, so its caller goes on only after the command finishes.
void CommandTable::add(std::string type, CommandHandler handler) {
  handlers_[std::move(type)] = std::move(handler);
}

bool CommandTable::has(std::string_view type) const { return handlers_.find(type) != handlers_.end(); }

boost::asio::awaitable<void> CommandTable::dispatch(std::shared_ptr<AppState> state,
                                                     std::string_view frame) const {
  auto command = parse_json(frame);
  if (!command || !command->is_object()) co_return;
  auto type = command->find("type");
  if (type == command->end() || !type->is_string()) co_return;
  auto handler = handlers_.find(type->get_ref<const std::string&>());
  if (handler == handlers_.end() || state->exiting.load()) co_return;
  // The handler's reference points into this coroutine's frame, so a task it spawns needs its own
  // copy of the command.
  co_await handler->second(std::move(state), *command);
}

}  // namespace zelvo
