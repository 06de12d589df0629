// Call start and end: the in-call flag, the rejoin rule, a new call and the after-call prompt.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/clock.hpp"

namespace zelvo {

struct AppState;

struct CallState {
  std::optional<std::uint64_t> start;     // first join of the current run of joins
  std::optional<std::uint64_t> last_end;  // when the last call ended
  bool fresh = true;                      // the conversation was just started or reset
  std::uint64_t joins = 0;                // call starts so far; ends older after-call tasks
  std::uint64_t resets = 0;               // new calls so far; ends older after-call tasks
};

// The system's own timings; tests shorten them.
struct PipelineTimings {
  std::chrono::milliseconds debounce{250};
  std::uint64_t rejoin_limit_ms = 600'000;  // a gap this long or longer is a new call
  std::chrono::milliseconds after_call_deadline{90'000};
  std::chrono::milliseconds after_call_poll{500};
};

// At a call start: whether the transcript and the conversation start afresh.
bool call_start_is_new_call(const CallState& call, std::uint64_t now, std::uint64_t rejoin_limit_ms);

// One look of the after-call task.
enum class AfterCallStep { wait, type, give_up };
struct AfterCallLook {
  bool call_started = false;  // the in-call flag is set, or a call or a new conversation began since this end
  bool lines_waiting = false; // lines worth sending, or an asked answer, are still pending
  bool assistant_idle = false;
};
// The task gives up once a call starts or the deadline has passed; otherwise it types as
// soon as nothing waits to be sent and the assistant is idle.
AfterCallStep after_call_step(std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::time_point deadline, const AfterCallLook& look);

// Turns a report of the user's call status into call starts and ends. Never fails.
void set_meet_status(const std::shared_ptr<AppState>& state, bool in_call, bool captions,
                     std::optional<std::string> app);

// A fresh transcript, history and Claude conversation.
void new_call(const std::shared_ptr<AppState>& state, bool warm);

}  // namespace zelvo
