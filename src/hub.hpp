// The event hub: the one road from the application to the second-screen pages.
#pragma once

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
  std::mutex mutex_;  // guards history_ and latest_, and orders sends with subscribes
  std::deque<EventText> history_;
  std::map<std::string, EventText> latest_;
  Broadcast<EventText> broadcast_{kBroadcastCapacity};
};

}  // namespace zelvo
