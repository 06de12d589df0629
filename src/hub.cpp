// The event hub.
#include "hub.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace zelvo {

namespace {

constexpr std::array<std::string_view, 9> kLatestTypes = {
    "app", "state", "meet", "ext", "attention", "pin", "extension", "audio", "update"};
constexpr std::array<std::string_view, 5> kHistoryTypes = {"answer", "skip", "timeout", "sent",
                                                             "callEnded"};

bool contains(auto const& list, std::string_view type) {
  return std::find(list.begin(), list.end(), type) != list.end();
}

std::string event_type(const HubEvent& event) {
  if (!event.is_object()) return {};
  auto it = event.find("type");
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool goes_into_history(const std::string& type, const HubEvent& event) {
  if (type == "caption") {
    auto it = event.find("partial");
    return !(it != event.end() && it->is_boolean() && it->get<bool>());
  }
  return contains(kHistoryTypes, type);
}

EventText render(const json& value) { return std::make_shared<const std::string>(dump_compact(value)); }

// {"events":[...],"type":"replay"}, as the whole object would render: the keys in name order,
// each event as it rendered on its own.
EventText render_replay(const std::vector<EventText>& events) {
  std::size_t size = 32;
  for (const auto& e : events) size += e->size() + 1;
  std::string out;
  out.reserve(size);
  out += "{\"events\":[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    out += *events[i];
  }
  out += "],\"type\":\"replay\"}";
  return std::make_shared<const std::string>(std::move(out));
}

}  // namespace

void Hub::publish(HubEvent event) {
  const std::string type = event_type(event);
  const bool latest = contains(kLatestTypes, type);
  const bool kept = goes_into_history(type, event);
  auto text = render(event);  // before the lock: pages that connect meanwhile never wait for it
  std::lock_guard lock(mutex_);
  if (latest) latest_[type] = text;
  if (kept) {
    history_.push_back(text);
    if (history_.size() > kHistoryLimit) history_.pop_front();
  }
  broadcast_.send(std::move(text));
}

Hub::Subscription Hub::subscribe(asio::any_io_executor ex) {
  std::vector<EventText> first;
  std::vector<EventText> history;
  std::optional<Broadcast<EventText>::Receiver> receiver;
  {
    // Only pointers are copied here; the replay is put together after the lock.
    std::lock_guard lock(mutex_);
    first.reserve(latest_.size() + 1);
    for (const auto& [type, text] : latest_) first.push_back(text);
    history.assign(history_.begin(), history_.end());
    receiver.emplace(broadcast_.subscribe(std::move(ex)));
  }
  first.push_back(render_replay(history));
  return Subscription{std::move(first), std::move(*receiver)};
}

void Hub::clear_history() {
  std::lock_guard lock(mutex_);
  history_.clear();
}

}  // namespace zelvo
