// Call start and end: the rejoin rule, the after-call prompt's looks and the extensions'
// combined status.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "hub.hpp"
#include "pipeline/call.hpp"
#include "pipeline/extensions.hpp"

using namespace zelvo;
using namespace std::chrono_literals;

TEST(RejoinRule, TenMinutesDecide) {
  constexpr std::uint64_t kLimit = 600'000;
  constexpr std::uint64_t T = 1'700'000'000'000;
  auto call = [](std::optional<std::uint64_t> last_end, bool fresh) {
    CallState c;
    c.last_end = last_end;
    c.fresh = fresh;
    return c;
  };
  struct Case {
    CallState call;
    std::uint64_t now;
    bool new_call;
  };
  const std::vector<Case> cases = {
      {call(std::nullopt, true), T, false},  // the first call after start-up
      {call(T, true), T + kLimit * 9, false},  // "new-session" already reset it
      {call(std::nullopt, false), T, true},  // no end known
      {call(T, false), T + 599'999, false},
      {call(T, false), T + 600'000, true},
      {call(T, false), T - 5'000, false},  // the clock went backwards
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_start_is_new_call(c.call, c.now, kLimit), c.new_call) << "now - T = " << (c.now - T);
}

// The after-call task's decision at each look, with the time taken from an injected clock.
struct FakeClock : Clock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(5)};
  std::chrono::steady_clock::time_point steady_now() const override { return now; }
};

TEST(AfterCallPrompt, WaitsForPendingLinesAndIdleUntilTheDeadline) {
  FakeClock clock;
  const PipelineTimings timings;
  const auto deadline = clock.steady_now() + timings.after_call_deadline;
  auto look = [](bool started, bool waiting, bool idle) { return AfterCallLook{started, waiting, idle}; };

  EXPECT_EQ(after_call_step(clock.steady_now(), deadline, look(false, true, true)), AfterCallStep::wait);
  EXPECT_EQ(after_call_step(clock.steady_now(), deadline, look(false, false, false)), AfterCallStep::wait);
  EXPECT_EQ(after_call_step(clock.steady_now(), deadline, look(false, false, true)), AfterCallStep::type);
  EXPECT_EQ(after_call_step(clock.steady_now(), deadline, look(true, false, true)), AfterCallStep::give_up);

  clock.now += 90s;  // exactly at the deadline a look still counts
  EXPECT_EQ(after_call_step(clock.steady_now(), deadline, look(false, false, true)), AfterCallStep::type);
  clock.now += 1ms;
  EXPECT_EQ(after_call_step(clock.steady_now(), deadline, look(false, false, true)), AfterCallStep::give_up);
  EXPECT_EQ(after_call_step(clock.steady_now(), deadline, look(false, true, false)), AfterCallStep::give_up);
}

namespace {

struct LinksTest : ::testing::Test {
  boost::asio::io_context io;
  Hub hub;
  ExtensionLinks links;

  json latest_ext() {
    for (auto& text : hub.subscribe(io.get_executor()).first) {
      auto event = json::parse(*text);
      if (event["type"] == "ext") return event;
    }
    return nullptr;
  }
};

}  // namespace

TEST_F(LinksTest, EveryOpenIsReportedAndOnlyTheLastCloseAnnouncesDisconnection) {
  auto rx = hub.subscribe(io.get_executor()).receiver;
  auto a = links.open(hub);
  auto b = links.open(hub);
  EXPECT_FALSE(links.close(a, hub).last);
  EXPECT_EQ(latest_ext(), (json{{"type", "ext"}, {"connected", true}}));
  EXPECT_TRUE(links.close(b, hub).last);
  EXPECT_EQ(latest_ext(), (json{{"type", "ext"}, {"connected", false}}));
  std::vector<std::string> seen;
  while (auto item = rx.try_recv()) seen.push_back(*item->value);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"connected":true,"type":"ext"})", R"({"connected":true,"type":"ext"})",
                                            R"({"connected":false,"type":"ext"})"}));
}

TEST_F(LinksTest, CallStatusIsCombinedOverTheLiveConnections) {
  auto a = links.open(hub);
  // One connection: its own report, unchanged.
  EXPECT_EQ(links.report(a, {false, true}), (MeetStatus{false, false}));  // captions only count in a call
  EXPECT_EQ(links.report(a, {true, true}), (MeetStatus{true, true}));

  // A second browser connects, reports no call, and reconnects: the first one's call goes on.
  auto b = links.open(hub);
  EXPECT_EQ(links.report(b, {false, false}), (MeetStatus{true, true}));
  auto closed = links.close(b, hub);
  EXPECT_FALSE(closed.last);
  EXPECT_EQ(closed.before, closed.after);
  auto b2 = links.open(hub);
  EXPECT_EQ(links.report(b2, {false, false}), (MeetStatus{true, true}));

  // The browser with the call goes away: what is left decides.
  closed = links.close(a, hub);
  EXPECT_EQ(closed.before, (MeetStatus{true, true}));
  EXPECT_EQ(closed.after, (MeetStatus{false, false}));
  EXPECT_FALSE(closed.last);
}

TEST_F(LinksTest, CaptionsCountOnlyFromConnectionsInACall) {
  auto in_call = links.open(hub);
  auto elsewhere = links.open(hub);
  // A browser outside the call shows its captions: they say nothing about this call.
  EXPECT_EQ(links.report(elsewhere, {false, true}), (MeetStatus{false, false}));
  EXPECT_EQ(links.report(in_call, {true, false}), (MeetStatus{true, false}));
  EXPECT_EQ(links.report(in_call, {true, true}), (MeetStatus{true, true}));
  EXPECT_EQ(links.report(in_call, {true, false}), (MeetStatus{true, false}));
  // Once it joins too, its captions count.
  EXPECT_EQ(links.report(elsewhere, {true, true}), (MeetStatus{true, true}));
}
