// The hub's storage and replay rules.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "hub.hpp"

using namespace zelvo;

namespace {

// Publishes events into a fresh Hub and checks what a subscriber receives. A subscription has two
// parts: the first texts, which are the stored latest events followed by one replay of the
// history, and a receiver for events published afterwards. An event's type decides whether it is
// stored as a latest event, joins the history or only reaches current receivers. The io_context is
// never run; the tests take items with try_recv, which does not wait.
struct HubTest : ::testing::Test {
  boost::asio::io_context io;
  Hub hub;

  // Each call makes a new subscription and copies out its first texts, so it shows the hub's
  // storage at that moment.
  std::vector<std::string> first_texts() {
    std::vector<std::string> out;
    for (auto& t : hub.subscribe(io.get_executor()).first) out.push_back(*t);
    return out;
  }
  // The replay is the last of the first texts, however many latest events come before it.
  json replay() { return json::parse(first_texts().back()); }
};

}  // namespace

TEST_F(HubTest, NothingPublishedGivesOnlyAnEmptyReplay) {
  EXPECT_EQ(first_texts(), std::vector<std::string>{R"({"events":[],"type":"replay"})"});
}

TEST_F(HubTest, LatestEventsComeInTypeNameOrderAndOnlyTheLastOfEachType) {
  for (auto type : {"update", "pin", "app", "ext", "state", "meet", "attention", "extension", "audio"})
    hub.publish({{"type", type}, {"n", 1}});
  hub.publish({{"type", "ext"}, {"n", 2}});
  auto texts = first_texts();
  // Nine types plus the replay; the second "ext" replaced the first instead of adding a text.
  ASSERT_EQ(texts.size(), 10u);
  std::vector<std::string> types;
  // The bound i + 1 leaves out the replay at the end.
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) types.push_back(json::parse(texts[i])["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"app", "attention", "audio", "ext", "extension", "meet",
                                             "pin", "state", "update"}));
  EXPECT_EQ(texts[3], R"({"n":2,"type":"ext"})");
}

TEST_F(HubTest, WhatGoesIntoTheHistory) {
  struct Case {
    json event;
    bool kept;
  };
  // Only a caption whose partial is the boolean true is kept out; the string "true" and the number
  // 1 do not count as partial.
  const std::vector<Case> cases = {
      {{{"type", "caption"}, {"partial", true}}, false},
      {{{"type", "caption"}, {"partial", false}}, true},
      {{{"type", "caption"}}, true},
      {{{"type", "caption"}, {"partial", "true"}}, true},
      {{{"type", "caption"}, {"partial", 1}}, true},
      {{{"type", "answer"}}, true},
      {{{"type", "skip"}}, true},
      {{{"type", "timeout"}}, true},
      {{{"type", "sent"}}, true},
      {{{"type", "callEnded"}}, true},
      {{{"type", "error"}}, false},
      {{{"type", "newCall"}}, false},
      {{{"type", "app"}}, false},
      {{{"type", 7}}, false},
      {{{"other", 1}}, false},
      {json::array({1, 2}), false},
  };
  for (const auto& c : cases) {
    // Leaves each case a history of its own, so the replay holds one event or none. Latest events
    // survive this, which the check after the loop relies on.
    hub.clear_history();
    hub.publish(c.event);
    EXPECT_EQ(replay()["events"].size(), c.kept ? 1u : 0u) << c.event.dump();
  }
  // An event without a string type is stored nowhere.
  auto texts = first_texts();
  // This also shows that "error" and "newCall" are stored nowhere, and that history types leave no
  // latest event.
  EXPECT_EQ(texts.size(), 2u);  // the "app" latest and the replay
}

TEST_F(HubTest, HistoryKeepsTheLast5000OldestFirst) {
  // Counts on both sides of the bound and past it more than once, also after a new call.
  int published = 0;
  // The 0 stands for a new call: it clears the history and restarts the numbering.
  for (int total : {4999, 5000, 5001, 12345, 0, 7}) {
    SCOPED_TRACE(total);
    if (total == 0) {
      hub.clear_history();
      published = 0;
    }
    // Goes on from the previous total, so the step from 5000 to 5001 publishes a single event and
    // pushes out exactly one.
    for (; published < total; ++published) hub.publish({{"type", "sent"}, {"i", published}});
    auto events = replay()["events"];
    ASSERT_EQ(events.size(), static_cast<std::size_t>(std::min(total, 5000)));
    // Slot k must hold number total - size + k: with 12345 published, the first kept is 7345 and
    // the last 12344.
    for (std::size_t k = 0; k < events.size(); ++k)
      ASSERT_EQ(events[k]["i"], total - static_cast<int>(events.size()) + static_cast<int>(k)) << k;
  }
}

TEST_F(HubTest, ClearHistoryKeepsLatest) {
  hub.publish({{"type", "app"}, {"version", "x"}});
  hub.publish({{"type", "answer"}});
  hub.clear_history();
  EXPECT_EQ(first_texts(), (std::vector<std::string>{R"({"type":"app","version":"x"})",
                                                     R"({"events":[],"type":"replay"})"}));
}

TEST_F(HubTest, TextsAreCompactWithSortedKeysAndSurviveBadUtf8) {
  // Subscribes before publishing, because an "error" event is not stored and only an existing
  // receiver gets it.
  auto sub = hub.subscribe(io.get_executor());
  hub.publish({{"type", "error"}, {"b", {{"z", 1}, {"a", 2}}}, {"message", std::string("bad \xff byte")}});
  auto item = sub.receiver.try_recv();
  ASSERT_TRUE(item);
  // Keys are sorted at both levels, and the invalid byte becomes U+FFFD, the bytes EF BF BD,
  // instead of making the publish fail.
  EXPECT_EQ(*item->value, "{\"b\":{\"a\":2,\"z\":1},\"message\":\"bad \xEF\xBF\xBD byte\",\"type\":\"error\"}");
}

TEST_F(HubTest, ReceiverSeesOnlyLaterEventsAndLosesTheOldestWhenBehind) {
  // Published before the subscription, so it must not turn up in the receiver.
  hub.publish({{"type", "sent"}, {"i", -1}});
  auto sub = hub.subscribe(io.get_executor());
  for (int i = 0; i < 1030; ++i) hub.publish({{"type", "sent"}, {"i", i}});
  auto item = sub.receiver.try_recv();
  ASSERT_TRUE(item);
  // The receiver holds 1024 items, so 1030 events push out numbers 0 to 5. The first item read
  // reports those 6 as skipped, and later ones report 0.
  EXPECT_EQ(item->skipped, 6u);
  EXPECT_EQ(json::parse(*item->value)["i"], 6);
  int count = 1;
  while (auto next = sub.receiver.try_recv()) {
    EXPECT_EQ(next->skipped, 0u);
    ++count;
  }
  // The count started at 1 for the item already taken, so this is 1030 - 6.
  EXPECT_EQ(count, 1024);
}

TEST_F(HubTest, ConcurrentPublishIsSeenExactlyOnceAcrossSubscribe) {
  // Events published while pages subscribe land either in the replay or in the receiver.
  constexpr int kEvents = 1000;  // below the receivers' bound, so none drops
  std::thread publisher([&] {
    for (int i = 0; i < kEvents; ++i) hub.publish({{"type", "sent"}, {"i", i}});
  });
  std::vector<Hub::Subscription> subs;
  for (int k = 0; k < 50; ++k) subs.push_back(hub.subscribe(io.get_executor()));
  // The join has to come before the reading: try_recv returns nothing on an empty receiver, so
  // events still to be published would look lost.
  publisher.join();
  for (auto& sub : subs) {
    std::vector<int> seen;
    const json replay = json::parse(*sub.first.back());
    // Replay first, then the receiver, must give 0 to 999 in order. A gap or a repeat would mean
    // that an event slipped between taking the history and attaching the receiver, or landed in
    // both.
    for (auto& e : replay["events"]) seen.push_back(e["i"]);
    while (auto item = sub.receiver.try_recv()) seen.push_back(json::parse(*item->value)["i"]);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(seen[i], i);
  }
}

TEST_F(HubTest, ReplayTextIsTheWholeObjectRenderedAtOnce) {
  // Put together from the events' own texts; the bytes are those of one dump of the object.
  const std::vector<json> events = {
      {{"type", "caption"}, {"text", std::string("caf\xC3\xA9 \xff \"q\"\n")}, {"speaker", "A"}, {"at", 1}},
      {{"type", "answer"}, {"b", {{"z", 1}, {"a", json::array({1.5, nullptr, true})}}}},
      {{"type", "sent"}, {"lines", json::array({"x", "y"})}},
  };
  // All three types go into the history, and the caption has no partial flag, so the replay holds
  // the whole list.
  for (const auto& e : events) hub.publish(e);
  json whole = {{"type", "replay"}, {"events", events}};
  // The caption's invalid byte must be replaced in the same way on both paths for the bytes to
  // match.
  EXPECT_EQ(first_texts().back(), dump_compact(whole));
}
