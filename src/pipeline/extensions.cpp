// The connected browser extensions.
#include "pipeline/extensions.hpp"

#include "app.hpp"
#include "pipeline/call.hpp"

namespace zelvo {

namespace asio = boost::asio;

std::uint64_t ExtensionLinks::open(Hub& hub) {
  std::lock_guard lock(mutex_);
  auto link = next_++;
  links_.emplace(link, MeetStatus{});
  hub.publish({{"type", "ext"}, {"connected", true}});
  return link;
}

MeetStatus ExtensionLinks::report(std::uint64_t link, MeetStatus status) {
  std::lock_guard lock(mutex_);
  if (auto it = links_.find(link); it != links_.end()) it->second = status;
  return combined_locked();
}

ExtensionLinks::Closed ExtensionLinks::close(std::uint64_t link, Hub& hub) {
  std::lock_guard lock(mutex_);
  Closed closed;
  closed.before = combined_locked();
  links_.erase(link);
  closed.after = combined_locked();
  closed.last = links_.empty();
  if (closed.last) hub.publish({{"type", "ext"}, {"connected", false}});
  return closed;
}

std::size_t ExtensionLinks::count() {
  std::lock_guard lock(mutex_);
  return links_.size();
}

MeetStatus ExtensionLinks::combined_locked() const {
  MeetStatus all;
  // Captions count only from a connection that is in a call: another browser's caption
  // area says nothing about this call.
  for (const auto& [link, status] : links_) {
    if (!status.in_call) continue;
    all.in_call = true;
    all.captions = all.captions || status.captions;
  }
  return all;
}

std::uint64_t open_extension_link(const std::shared_ptr<AppState>& state) {
  return state->extension_links.open(state->hub);
}

asio::awaitable<void> report_extension_status(std::shared_ptr<AppState> state, std::uint64_t link,
                                              bool in_call, bool captions) {
  auto& links = state->extension_links;
  auto in_order = co_await links.order.lock();
  auto all = links.report(link, {in_call, captions});
  set_meet_status(state, all.in_call, all.captions, std::nullopt);
}

asio::awaitable<void> close_extension_link(std::shared_ptr<AppState> state, std::uint64_t link) {
  auto& links = state->extension_links;
  auto in_order = co_await links.order.lock();
  auto closed = links.close(link, state->hub);
  // The last connection leaving ends a call in progress; an earlier one only when the
  // others do not carry the call on.
  if (closed.last)
    set_meet_status(state, false, false, std::nullopt);
  else if (closed.after != closed.before)
    set_meet_status(state, closed.after.in_call, closed.after.captions, std::nullopt);
}

}  // namespace zelvo
