// Call start and end.
#include "pipeline/call.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "app.hpp"
#include "claude/assistant.hpp"
#include "util/awaitable.hpp"
#include "util/log.hpp"
#include "util/task.hpp"

namespace zelvo {

namespace asio = boost::asio;

bool call_start_is_new_call(const CallState& call, std::uint64_t now, std::uint64_t rejoin_limit_ms) {
  // A fresh conversation has nothing to discard, so a start right after a reset doesn't reset
  // again.
  if (call.fresh) return false;
  if (!call.last_end) return true;
  // A clock that went backwards gives a gap of 0 instead of a wrapped one. With the default limit
  // of 600000, an end at 1000000 makes a start at 1599999 a rejoin and one at 1600000 a new call.
  std::uint64_t gap = now > *call.last_end ? now - *call.last_end : 0;
  return gap >= rejoin_limit_ms;
}

AfterCallStep after_call_step(std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::time_point deadline, const AfterCallLook& look) {
  // The two reasons to give up come first, so waiting lines can't hold the task past its deadline.
  // A look exactly at the deadline may still type.
  if (look.call_started) return AfterCallStep::give_up;
  if (now > deadline) return AfterCallStep::give_up;
  if (look.lines_waiting) return AfterCallStep::wait;
  return look.assistant_idle ? AfterCallStep::type : AfterCallStep::wait;
}

namespace {

// Types the prompt once the call's last lines are answered; `at_end` is the call state at
// this end, so any later start, even one already over again, or a new conversation ends
// the task.
asio::awaitable<void> type_after_call_prompt(std::shared_ptr<AppState> state, std::string prompt,
                                             CallState at_end) {
  const auto deadline = state->clock->steady_now() + state->timings.after_call_deadline;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // The in-call flag alone would miss a call that began and ended between two looks; the counters
  // show it. The captured locals live in this coroutine's frame, which stays alive while the
  // typing is awaited.
  std::function<bool()> still_wanted = [&] {
    return !state->in_call.load() &&
           state->call.with([&](CallState& c) { return c.joins == at_end.joins && c.resets == at_end.resets; });
  };
  for (;;) {
    AfterCallLook look;
    look.call_started = !still_wanted();
    if (!look.call_started) {
      look.lines_waiting = state->transcript.with([](Transcript& t) { return has_substance(t.lines) || t.ask; });
      // The idle check reads a file: only done when nothing else holds the prompt back.
      if (!look.lines_waiting && state->clock->steady_now() <= deadline)
        look.assistant_idle = assistant_is_idle(*state->assistant);
    }
    // The clock is read again, so an idle check that ran past the deadline ends in give_up, not in
    // typing.
    switch (after_call_step(state->clock->steady_now(), deadline, look)) {
      case AfterCallStep::give_up: co_return;
      case AfterCallStep::type:
        log_line("call ended: typing the after-call prompt into Claude's terminal");
        // Asked again once it is our turn to type: a "/clear" may have been first.
        report_typing(*state, "the after-call prompt", co_await type_into_terminal(state->assistant, prompt, still_wanted));
        // Typing is tried once; the task ends whatever came of it.
        co_return;
      case AfterCallStep::wait: break;
    }
    timer.expires_after(state->timings.after_call_poll);
    co_await timer.async_wait(use_tuple);
  }
}

void call_started(const std::shared_ptr<AppState>& state, std::uint64_t now) {
  // The join is counted in the same step as the decision, before any reset. The decision is
  // carried out of the block because new_call enters state->call.with itself.
  bool renew = state->call.with([&](CallState& c) {
    ++c.joins;
    return call_start_is_new_call(c, now, state->timings.rejoin_limit_ms);
  });
  if (renew) new_call(state, false);
  // After new_call, fresh is true and start becomes now. A rejoin keeps the old start, so the
  // duration reported at the end spans the gap too: joined at minute 0, left at 10, back at 12,
  // left at 30 gives 30 minutes.
  state->call.with([&](CallState& c) {
    if (c.fresh || !c.start) c.start = now;
    c.fresh = false;
  });
}

void call_ended(const std::shared_ptr<AppState>& state, std::uint64_t now) {
  // Returns a copy, so the counters handed to the after-call task belong to this very end and any
  // later start differs from them.
  auto at_end = state->call.with([&](CallState& c) {
    c.last_end = now;
    return c;
  });
  const auto start = at_end.start;
  std::optional<std::string> prompt;
  if (auto config = config_snapshot(*state); config && config->afterCallEnabled) prompt = config->afterCallPrompt;
  json duration = nullptr;
  // Stays null without a known start, and is 0 if the clock went back.
  if (start) duration = now > *start ? now - *start : 0;
  state->hub.publish({{"type", "callEnded"}, {"at", now}, {"durationMs", duration}, {"afterCall", prompt.has_value()}});
  if (prompt)
    spawn_task(state->executor(), "after-call prompt", type_after_call_prompt(state, std::move(*prompt), at_end));
}

}  // namespace

void set_meet_status(const std::shared_ptr<AppState>& state, bool in_call, bool captions,
                     std::optional<std::string> app) {
  // The exchange returns the old flag in one step, so of two reports arriving together only one
  // sees the change. A repeated report still publishes "meet" but starts or ends nothing.
  bool was = state->in_call.exchange(in_call);
  std::uint64_t now = state->clock->wall_ms();
  // Comes before the publish because a new call clears the history, which would take this "meet"
  // event with it. The end is handled after the publish, so pages get "meet" before "callEnded".
  if (in_call && !was) call_started(state, now);
  state->hub.publish({{"type", "meet"}, {"inCall", in_call}, {"captions", captions},
                      {"app", app ? json(*app) : json(nullptr)}});
  if (!in_call && was) call_ended(state, now);
}

void new_call(const std::shared_ptr<AppState>& state, bool warm) {
  log_line("new call: fresh transcript and Claude conversation");
  state->transcript.with([](Transcript& t) { t = Transcript{}; });
  state->debounce.cancel();
  // Cleared before "newCall" is published, so that event isn't wiped along with the old ones.
  state->hub.clear_history();
  state->hub.publish({{"type", "newCall"}});
  state->call.with([](CallState& c) {
    c.fresh = true;
    ++c.resets;  // drops an after-call prompt not yet typed
  });
  // Spawned, so new_call returns before the new conversation is ready.
  spawn_task(state->executor(), "new conversation", new_conversation(state, warm));
}

}  // namespace zelvo
