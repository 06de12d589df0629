// The event hub: the one road from the application to the second-screen pages.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/broadcast.hpp"
#include "util/json.hpp"

namespace zelvo {

using HubEvent = json;
using EventText = std::shared_ptr<const std::string>;

class Hub {
 public:
  static constexpr std::size_t kHistoryLimit = 5000;
  static constexpr std::size_t kBroadcastCapacity = 1024;

  struct Subscription {
    std::vector<EventText> first;  // latest events by type name, then the replay
    Broadcast<EventText>::Receiver receiver;
  };

  Hub() = default;

  // Stores what a later page must see, renders the event once and sends it to every page.
  void publish(HubEvent event);
  // What a new page receives first, and every text published afterwards; nothing is
  // missed or repeated between the two.
  Subscription subscribe(asio::any_io_executor ex);
  // Starts a new call: the history goes, the latest events stay.
  void clear_history();

 private:
  // Kept as rendered texts: a new page's replay is then put together after the lock, and
  // nothing is rendered while publishers wait.
  // The history in blocks whose slots are each written once, under the lock, and never again: a
  // new page shares the blocks, so under the lock it copies a few dozen pointers rather than one
  // per event, and reads the slots it was shown after it. An event that left the history stays
  // in memory until its block goes, at most kBlockSlots - 1 of them.
  static constexpr std::size_t kBlockSlots = 100;
  struct Block {
    std::array<EventText, kBlockSlots> texts;
  };
  // guards blocks_ (and their slots not yet shown to a page), oldest_, kept_ and latest_, and
  // orders sends with subscribes
  std::mutex mutex_;
  std::deque<std::shared_ptr<Block>> blocks_;
  std::size_t oldest_ = 0;  // slot of the oldest kept event, in the first block
  std::size_t kept_ = 0;    // events kept, at most kHistoryLimit
  std::map<std::string, EventText> latest_;
  Broadcast<EventText> broadcast_{kBroadcastCapacity};
};

}  // namespace zelvo
