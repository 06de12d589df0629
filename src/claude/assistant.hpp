// The assistant session: the application's handle on the Claude Code session it runs, the
// locked session state, the events to the answer loop, and the operations on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "claude/pty.hpp"
#include "claude/sessions.hpp"
#include "config.hpp"
#include "util/async_mutex.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"

namespace zelvo {

struct AppState;

// The status names, the only values of the "state" event's "state".
inline constexpr std::string_view STATUS_SETUP = "setup";
inline constexpr std::string_view STATUS_STARTING = "starting";
inline constexpr std::string_view STATUS_WARMING = "warming";
inline constexpr std::string_view STATUS_READY = "ready";
inline constexpr std::string_view STATUS_DOWN = "down";

enum class MessageKind : std::uint8_t { Warmup = 0, Auto = 1, Ask = 2 };
// "warmup", "auto" or "ask".
std::string_view kind_name(MessageKind kind);

// The reply timer of one pending message; cancelling it means it never acts.
struct ReplyTimer;

// One message sent to Claude Code and waiting for its reply. Copies handed to callers and
// carried by events have no timer.
struct SentMessage {
  std::chrono::steady_clock::time_point sent_at;
  std::uint64_t id = 0;
  std::uint64_t sent_ms = 0;    // wall clock at sending, ms since the epoch
  std::uint64_t spoken_ms = 0;  // latest speech it carries, never later than sent_ms
  MessageKind kind = MessageKind::Auto;
  std::shared_ptr<ReplyTimer> timer;

  // This message without its timer.
  SentMessage copy() const;
};

// One item of the channel from the assistant session to the answer loop.
struct AssistantEvent {
  struct Status {
    std::string state;  // one of the status names
    std::string detail;
  };
  struct Attention {
    std::optional<std::string> reason;  // none: Claude Code waits for nothing
  };
  struct Reply {
    std::string text;
    std::optional<SentMessage> sent;  // none when nothing was waiting
  };
  struct Timeout {
    SentMessage sent;
  };
  struct Idle {};

  std::variant<Status, Attention, Reply, Timeout, Idle> value;
};

using AssistantEvents = Channel<AssistantEvent>;

// The session state behind the state lock.
struct AssistantState {
  std::deque<SentMessage> pending;    // oldest first
  std::optional<SessionInfo> session;  // the running launch's record
  std::optional<std::string> attention;
  std::string status{STATUS_SETUP};
  std::uint64_t generation = 0;
  std::uint64_t next_id = 1;
  bool clearing = false;  // a new conversation is clearing Claude Code's context
};

// The system's own timings; tests shorten them.
struct AssistantTimings {
  std::chrono::milliseconds reply_timeout{60'000};
  std::chrono::milliseconds launch_deadline{300'000};
  std::chrono::milliseconds launch_poll{250};
  std::chrono::milliseconds watch_period{700};
  std::chrono::milliseconds question_grace{4'000};
  std::chrono::milliseconds typing_pause{400};
  std::chrono::milliseconds typing_room{10'000};  // how long a typing waits for the terminal to take it
  std::chrono::milliseconds first_idle_wait{120'000};
  std::chrono::milliseconds first_idle_poll{300};
  std::chrono::milliseconds clear_pause{500};
  std::chrono::milliseconds second_idle_wait{10'000};
  std::chrono::milliseconds second_idle_poll{200};
};

struct Assistant {
  Assistant(std::string address, std::filesystem::path workspace, AssistantEvents::Sender events,
            boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking)
      : address(std::move(address)),
        workspace(std::move(workspace)),
        events(std::move(events)),
        executor(std::move(executor)),
        blocking(std::move(blocking)) {}

  const std::string address;  // "uds:/tmp/cc-socks/<pid>.sock"
  const std::filesystem::path workspace;
  const AssistantEvents::Sender events;
  const boost::asio::any_io_executor executor;  // tasks and reply timers
  const boost::asio::any_io_executor blocking;  // stopping a terminal
  TerminalSlot session;                         // the current terminal
  AsyncMutex launch_lock;                       // one launch at a time
  Guarded<AssistantState> state;                // the state lock
  AssistantTimings timings;
  std::shared_ptr<const Clock> clock = std::make_shared<Clock>();
};

// Stores the status and sends Status; a closed channel drops the event only.
void set_status(Assistant& assistant, std::string_view state, std::string detail);
// Stores the reason and sends Attention, only when it changed.
void set_attention(Assistant& assistant, std::optional<std::string> reason);
// Gives up every pending message, oldest first: its timer is cancelled and Timeout sent.
void fail_pending_messages(Assistant& assistant);
// Nothing pending, status "ready", a session record, and that record's file says "idle".
bool assistant_is_idle(Assistant& assistant);
bool is_current_generation(Assistant& assistant, std::uint64_t generation);
// Sends Idle on the event channel.
void send_idle(Assistant& assistant);
// One answer that arrived on the application's socket: matched to the oldest message still
// waiting; a warm-up's answer sets "ready" instead of becoming a Reply; Idle when none is left.
void take_answer(Assistant& assistant, std::string text);

// Registers one message with its reply timer and delivers it to the running Claude Code
// session. `on_registered` gets the registered message before delivery starts, so before
// any answer. The error is "Claude is not running", or the failed socket operation's text.
boost::asio::awaitable<Result<SentMessage>> send_cross_session_message(
    std::shared_ptr<Assistant> assistant, std::string text, MessageKind kind,
    std::optional<std::uint64_t> spoken_ms, std::function<void(const SentMessage&)> on_registered = {});

// The login shell running `claude` for these settings in the workspace, as a launch starts it.
ChildSpec claude_launch_spec(const AssistantConfig& config, const std::filesystem::path& workspace,
                             std::string_view session_id);

// What a new program may be given: the longest single argument and all arguments and the
// environment together, in bytes, each string counted with its nul and its pointer.
struct ArgumentLimits {
  std::size_t one = 0;
  std::size_t all = 0;
};
ArgumentLimits system_argument_limits();
// Why the command cannot be started under the limits; none when it fits.
std::optional<std::string> command_line_problem(const ChildSpec& spec, ArgumentLimits limits);

// (Re)starts the Claude Code session from the current settings; never fails, never waits.
void start_assistant(const std::shared_ptr<AppState>& state);

// Clears Claude Code's conversation for a new call and, when warm, warms it up again.
// A task: spawn it, do not wait for it.
boost::asio::awaitable<void> new_conversation(std::shared_ptr<AppState> state, bool warm);

// How a typing went: typed; skipped (no terminal, or no longer wanted); or not typed because
// the terminal took no input within `typing_room`, or has closed.
enum class Typing { typed, skipped, no_room, closed };

// Types the text into the current terminal, then Return 400 ms later; nothing without one.
// Typings into one terminal run one after another, whole; `still_wanted`, when given, is
// asked once it is this one's turn, and false types nothing.
boost::asio::awaitable<Typing> type_into_terminal(std::shared_ptr<Assistant> assistant, std::string text,
                                                  std::function<bool()> still_wanted = {});
// After a typing that failed: says so in the log, naming what was to be typed, and, when
// Claude took no input, to the pages ("error"). Nothing for one that typed or was skipped.
void report_typing(AppState& state, std::string_view what, Typing typing);

// Exit handler: no launch is current afterwards, and the current terminal is stopped.
// Blocks up to about two seconds.
void shutdown_assistant(Assistant& assistant);

// True only when ZELVO_WARMUP is exactly "off"; read at every call.
bool warmup_disabled();

}  // namespace zelvo
