// The event hub.
#include "hub.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace zelvo {

namespace {

constexpr std::array<std::string_view, 10> kLatestTypes = {
    "app", "state", "meet", "ext", "attention", "pin", "extension", "audio", "update", "connectors"};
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
template <class Events>
EventText render_replay(std::size_t count, Events&& event) {
  std::size_t size = 32;
  for (std::size_t i = 0; i < count; ++i) size += event(i).size() + 1;
  std::string out;
  out.reserve(size);
  out += "{\"events\":[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += event(i);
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
  // What the hub lets go of is freed after the lock, where its last page may have gone.
  EventText replaced;
  std::shared_ptr<Block> dropped;
  {
    std::lock_guard lock(mutex_);
    if (latest) replaced = std::exchange(latest_[type], text);
    if (kept) {
      const std::size_t next = oldest_ + kept_;
      if (next / kBlockSlots == blocks_.size()) blocks_.push_back(std::make_shared<Block>());
      blocks_[next / kBlockSlots]->texts[next % kBlockSlots] = text;
      if (kept_ < kHistoryLimit) {
        ++kept_;
      } else if (++oldest_ == kBlockSlots) {
        // Its slots stay as they are while a page still reads them.
        dropped = std::move(blocks_.front());
        blocks_.pop_front();
        oldest_ = 0;
      }
    }
    broadcast_.send(std::move(text));
  }
}

Hub::Subscription Hub::subscribe(asio::any_io_executor ex) {
  std::vector<EventText> first;
  first.reserve(kLatestTypes.size() + 1);
  std::vector<std::shared_ptr<Block>> blocks;
  blocks.reserve(kHistoryLimit / kBlockSlots + 2);
  std::size_t oldest = 0, kept = 0;
  std::optional<Broadcast<EventText>::Receiver> receiver;
  {
    // Slots before oldest + kept are written and stay as they are; a publish writes only later ones.
    std::lock_guard lock(mutex_);
    for (const auto& [type, text] : latest_) first.push_back(text);
    blocks.assign(blocks_.begin(), blocks_.end());
    oldest = oldest_;
    kept = kept_;
    receiver.emplace(broadcast_.subscribe(std::move(ex)));
  }
  first.push_back(render_replay(kept, [&](std::size_t i) -> const std::string& {
    const std::size_t at = oldest + i;
    return *blocks[at / kBlockSlots]->texts[at % kBlockSlots];
  }));
  return Subscription{std::move(first), std::move(*receiver)};
}

void Hub::clear_history() {
  std::deque<std::shared_ptr<Block>> gone;  // freed after the lock
  std::lock_guard lock(mutex_);
  gone.swap(blocks_);
  oldest_ = 0;
  kept_ = 0;
}

}  // namespace zelvo
