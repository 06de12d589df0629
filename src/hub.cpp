// The event hub.
#include "hub.hpp"

#include <algorithm>
#include <array>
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

}  // namespace

void Hub::publish(HubEvent event) {
  const std::string type = event_type(event);
  std::lock_guard lock(mutex_);
  if (contains(kLatestTypes, type)) latest_[type] = event;
  auto text = render(event);
  if (goes_into_history(type, event)) {
    history_.push_back(std::move(event));
    if (history_.size() > kHistoryLimit) history_.pop_front();
  }
  broadcast_.send(text);
}

Hub::Subscription Hub::subscribe(asio::any_io_executor ex) {
  std::lock_guard lock(mutex_);
  std::vector<EventText> first;
  first.reserve(latest_.size() + 1);
  for (const auto& [type, event] : latest_) first.push_back(render(event));
  json replay = {{"type", "replay"}, {"events", json::array()}};
  auto& events = replay["events"];
  for (const auto& event : history_) events.push_back(event);
  first.push_back(render(replay));
  return Subscription{std::move(first), broadcast_.subscribe(std::move(ex))};
}

void Hub::clear_history() {
  std::lock_guard lock(mutex_);
  history_.clear();
}

}  // namespace zelvo
