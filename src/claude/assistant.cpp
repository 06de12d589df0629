// The assistant session: state operations, messaging, launching, watching and new
// conversations.
#include "claude/assistant.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <thread>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "app.hpp"
#include "claude/prompt.hpp"
#include "claude/socket.hpp"
#include "util/awaitable.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/task.hpp"
#include "util/wake.hpp"

namespace zelvo {

namespace asio = boost::asio;

// Each timer lives on its own strand, so a cancel from any thread is safe.
struct ReplyTimer {
  // The timer is built on the strand, so the strand must stay declared before it.
  explicit ReplyTimer(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
  // The flag is set before the cancel is posted, because cancelling the timer does nothing when it
  // has already expired or its wait has not begun. In both cases reply_timer wakes up normally and
  // stops at the flag.
  void cancel() {
    cancelled = true;
    // The captured pointer keeps the timer alive until the posted job has run; cancel_timer drops
    // the message's own reference right after this call.
    asio::post(strand, [this, keep = keep_alive.lock()] { timer.cancel(); });
  }
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::atomic<bool> cancelled{false};
  // Weak, since a shared pointer to itself would keep the object alive forever. It must be set
  // after construction and before the first cancel.
  std::weak_ptr<ReplyTimer> keep_alive;
};

namespace {

// Does nothing for a message without a timer, such as one made by SentMessage::copy.
void cancel_timer(SentMessage& message) {
  if (message.timer) message.timer->cancel();
  message.timer.reset();
}

void send_event(Assistant& assistant, AssistantEvent::Status ev) { assistant.events.send({std::move(ev)}); }

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  t.expires_after(d);
  co_await t.async_wait(use_tuple);
}

// The status of a launch or a watcher: stored and sent only while its generation is current,
// decided in the same locked section.
bool set_status_if_current(Assistant& assistant, std::uint64_t generation, std::string_view state,
                           std::string detail) {
  return assistant.state.with([&](AssistantState& s) {
    if (s.generation != generation) return false;
    s.status = std::string(state);
    send_event(assistant, {std::string(state), std::move(detail)});
    return true;
  });
}

// The caller holds the state's lock. Comparing first means the watcher can call this on every look
// and an event goes out only when the reason changes. After a change, the caller's reason has been
// moved from.
bool set_attention_in(Assistant& assistant, AssistantState& s, std::optional<std::string>& reason) {
  if (s.attention == reason) return false;
  s.attention = reason;
  assistant.events.send({AssistantEvent::Attention{std::move(reason)}});
  return true;
}

void set_attention_if_current(Assistant& assistant, std::uint64_t generation, std::optional<std::string> reason) {
  assistant.state.with([&](AssistantState& s) {
    if (s.generation == generation) set_attention_in(assistant, s, reason);
  });
}

// One generator per thread, so concurrent calls need no lock.
std::string new_uuid() {
  static thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// Gives up on one message when no answer came in time. It competes with take_answer,
// fail_pending_messages and a failed send; whichever removes the entry from the pending list under
// the lock is the one that deals with it.
asio::awaitable<void> reply_timer(std::shared_ptr<Assistant> assistant, std::uint64_t id,
                                  std::shared_ptr<ReplyTimer> timer) {
  timer->timer.expires_after(assistant->timings.reply_timeout);
  co_await timer->timer.async_wait(use_tuple);
  if (timer->cancelled) co_return;
  // The entry is found by id, not by position, since earlier messages may have left the list. The
  // count left is taken in the same locked section, so only the removal that empties the list
  // leads to the idle event.
  auto taken = assistant->state.with([&](AssistantState& s) -> std::optional<std::pair<SentMessage, std::size_t>> {
    for (auto it = s.pending.begin(); it != s.pending.end(); ++it) {
      if (it->id != id) continue;
      SentMessage message = it->copy();
      s.pending.erase(it);
      return std::pair{std::move(message), s.pending.size()};
    }
    return std::nullopt;
  });
  if (!taken) co_return;
  auto& [message, remaining] = *taken;
  // A silent warm-up must not block the session: the status becomes ready, as it would after an
  // answer.
  if (message.kind == MessageKind::Warmup)
    set_status(*assistant, STATUS_READY, "warm-up got no reply; continuing anyway");
  assistant->events.send({AssistantEvent::Timeout{message}});
  if (remaining == 0) send_idle(*assistant);
}

}  // namespace

std::string_view kind_name(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warmup: return "warmup";
    case MessageKind::Auto: return "auto";
    case MessageKind::Ask: return "ask";
  }
  return "auto";
}

// Copies go into events and back to callers without the timer, so the pending entry stays the one
// that controls it.
SentMessage SentMessage::copy() const {
  SentMessage out = *this;
  out.timer.reset();
  return out;
}

// Applies whatever the generation is. Launches and watchers use set_status_if_current, so a
// replaced one cannot overwrite its successor's status.
void set_status(Assistant& assistant, std::string_view state, std::string detail) {
  assistant.state.with([&](AssistantState& s) { s.status = std::string(state); });
  send_event(assistant, {std::string(state), std::move(detail)});
}

void set_attention(Assistant& assistant, std::optional<std::string> reason) {
  assistant.state.with([&](AssistantState& s) { set_attention_in(assistant, s, reason); });
}

// The list is emptied under the lock first, so a timer that fires meanwhile finds no entry and
// reports nothing twice. No idle event is sent here.
void fail_pending_messages(Assistant& assistant) {
  auto moved = assistant.state.with([](AssistantState& s) { return std::exchange(s.pending, {}); });
  for (auto& message : moved) {
    cancel_timer(message);
    assistant.events.send({AssistantEvent::Timeout{message.copy()}});
  }
}

// True only when nothing is pending, the status is ready, a session is registered and its own
// record says idle. The record is read after the lock is released, so other users of the state do
// not wait for the lookup.
bool assistant_is_idle(Assistant& assistant) {
  auto pid = assistant.state.with([](AssistantState& s) -> std::optional<std::uint32_t> {
    if (!s.pending.empty() || s.status != STATUS_READY || !s.session) return std::nullopt;
    return s.session->pid;
  });
  if (!pid) return false;
  auto record = read_session_by_pid(*pid);
  return record && record->status == "idle";
}

// The answer may be out of date as soon as it returns. Code that goes on to change the state must
// compare the generation again inside the same locked section.
bool is_current_generation(Assistant& assistant, std::uint64_t generation) {
  return assistant.state.with([&](AssistantState& s) { return s.generation == generation; });
}

void send_idle(Assistant& assistant) { assistant.events.send({AssistantEvent::Idle{}}); }

// Answers carry no message id here, so each one is matched to the oldest pending message. With a
// warm-up and then an ask pending, the first answer sets ready and the second becomes the ask's
// reply, followed by idle. An answer with nothing pending is still sent on, as a reply to no
// message.
void take_answer(Assistant& assistant, std::string text) {
  auto [taken, remaining] = assistant.state.with([](AssistantState& s) {
    std::optional<SentMessage> front;
    if (!s.pending.empty()) {
      front = std::move(s.pending.front());
      s.pending.pop_front();
      cancel_timer(*front);
    }
    return std::pair{std::move(front), s.pending.size()};
  });
  // The warm-up's text is dropped; only the time it took is shown.
  if (taken && taken->kind == MessageKind::Warmup) {
    double seconds = std::chrono::duration<double>(assistant.clock->steady_now() - taken->sent_at).count();
    set_status(assistant, STATUS_READY, fmt::format("warm in {:.1f}s", seconds));
  } else {
    assistant.events.send({AssistantEvent::Reply{std::move(text), std::move(taken)}});
  }
  if (remaining == 0) send_idle(assistant);
}

// Registers the message as pending, tells the caller, then delivers it. Success means it was
// delivered, not answered: the answer arrives through take_answer, or the reply timer gives up on
// it.
asio::awaitable<Result<SentMessage>> send_cross_session_message(
    std::shared_ptr<Assistant> assistant, std::string text, MessageKind kind, std::optional<std::uint64_t> spoken_ms,
    std::function<void(const SentMessage&)> on_registered) {
  auto session = assistant->state.with([](AssistantState& s) { return s.session; });
  if (!session) co_return failure("Claude is not running");

  // The id and the place in the list are given in one locked section, so ids rise in list order
  // even when two sends overlap, and take_answer can rely on the front being the oldest.
  auto registered = assistant->state.with([&](AssistantState& s) {
    SentMessage message;
    message.sent_ms = assistant->clock->wall_ms();
    // The spoken time is never later than the sent time: sent at 2000, a spoken time of 1500 is
    // kept, while 2500 or none becomes 2000.
    message.spoken_ms = spoken_ms && *spoken_ms <= message.sent_ms ? *spoken_ms : message.sent_ms;
    message.id = s.next_id++;
    message.sent_at = assistant->clock->steady_now();
    message.kind = kind;
    message.timer = std::make_shared<ReplyTimer>(assistant->executor);
    message.timer->keep_alive = message.timer;
    // The timer task can look for its entry only under the state's lock, which is held until the
    // entry has been added, so even a very short timeout cannot miss it.
    spawn_task(message.timer->strand, "reply timer", reply_timer(assistant, message.id, message.timer));
    s.pending.push_back(message);
    return message.copy();
  });
  // Before the message can be answered, so what the caller announces comes first.
  if (on_registered) on_registered(registered);

  std::string bytes;
  // Without a token the message goes out with no authentication line in front.
  if (auto token = read_peer_token(session->pid)) bytes = auth_line(*token);
  bytes += message_line(assistant->address, text, new_uuid());
  auto delivered = co_await deliver_to_socket(session->messagingSocketPath, std::move(bytes));
  if (!delivered) {
    // Takes the message back by id, so no timeout is reported for a message that was never
    // delivered. The timer may have removed it already; then nothing is left to erase. The caller
    // learns of the failure from the result and no idle event is sent here.
    assistant->state.with([&](AssistantState& s) {
      for (auto it = s.pending.begin(); it != s.pending.end(); ++it) {
        if (it->id != registered.id) continue;
        cancel_timer(*it);
        s.pending.erase(it);
        break;
      }
    });
    co_return failure(delivered.error().message());
  }
  co_return registered;
}

// Only the exact value "off" turns the warm-up off; "OFF" or an unset variable leaves it on.
bool warmup_disabled() {
  const char* v = std::getenv("ZELVO_WARMUP");
  return v && std::string_view(v) == "off";
}

namespace {

Typing typing_of(TerminalInput::Outcome outcome) {
  switch (outcome) {
    case TerminalInput::Outcome::queued: return Typing::typed;
    case TerminalInput::Outcome::closed: return Typing::closed;
    case TerminalInput::Outcome::no_room: return Typing::no_room;
  }
  return Typing::closed;
}

}  // namespace

// Types the text, pauses, then sends the return in a write of its own, all under the terminal's
// typing lock. When the text was typed, the result is that of the return.
asio::awaitable<Typing> type_into_terminal(std::shared_ptr<Assistant> assistant, std::string text,
                                           std::function<bool()> still_wanted) {
  auto terminal = assistant->session.get();
  if (!terminal) co_return Typing::skipped;
  // Whole sequences, one at a time: two typings never interleave.
  auto turn = co_await terminal->typing.lock();
  // Asked after the lock is held, because the wait for another typing may be long enough for the
  // text to be no longer wanted.
  if (still_wanted && !still_wanted()) co_return Typing::skipped;
  const auto room = assistant->timings.typing_room;
  auto typed = typing_of(co_await write_to_terminal(*terminal, std::move(text), room));
  // No return is sent after text that was not queued; it would submit whatever else stands in the
  // terminal's input.
  if (typed != Typing::typed) co_return typed;
  co_await sleep_for(assistant->timings.typing_pause);
  co_return typing_of(co_await write_to_terminal(*terminal, "\r", room));
}

void report_typing(AppState& state, std::string_view what, Typing typing) {
  if (typing == Typing::closed) {
    // Claude has gone: the page shows it stopped already.
    log_line(fmt::format("could not type {} into Claude's terminal: it has closed", what));
    return;
  }
  // Typed and skipped need no report; only a Claude that takes no input is shown to the pages as
  // an error.
  if (typing != Typing::no_room) return;
  auto why = fmt::format("Claude took no input for {} s", state.assistant->timings.typing_room.count() / 1000);
  log_line(fmt::format("could not type {} into Claude's terminal: {}", what, why));
  state.hub.publish({{"type", "error"}, {"message", fmt::format("Zelvo could not type {} into the Claude tab: {}.", what, why)}});
}

// ---- The status watcher ----

namespace {

// Whether the terminal's process has ended (a failed look counts as ended), and how.
bool has_ended(TerminalSession& terminal, std::optional<ExitStatus>* status = nullptr) {
  std::lock_guard lock(terminal.child_mutex);
  auto r = terminal.child.try_wait();
  if (r && *r && status) *status = **r;
  return !r || r->has_value();
}

// The login shell ends with 127 when it finds no claude command: say what to do about it.
std::string exit_detail(const std::optional<ExitStatus>& exit) {
  if (exit && exit->code == 127)
    return "Claude exited: the claude command was not found. Install Claude Code "
           "(npm install -g @anthropic-ai/claude-code) and log in by running claude once in a terminal.";
  return "Claude exited";
}

// Looks at the process and its session record once per watch period, until the process ends or a
// newer generation takes over. It alone reports the exit of a launched Claude, and it turns a
// waiting session into the attention reason.
asio::awaitable<void> watch_claude(std::shared_ptr<Assistant> assistant, std::shared_ptr<TerminalSession> terminal,
                                   std::string session_id, std::uint64_t generation) {
  const auto started = assistant->clock->steady_now();
  for (;;) {
    if (!is_current_generation(*assistant, generation)) co_return;
    std::optional<ExitStatus> exit;
    bool ended = has_ended(*terminal, &exit);
    if (ended) {
      // The session is cleared in the same locked section as the comparison, so a watcher that is
      // out of date cannot remove the session of a newer launch.
      bool current = assistant->state.with([&](AssistantState& s) {
        if (s.generation != generation) return false;
        s.session.reset();
        return true;
      });
      if (!current) co_return;
      fail_pending_messages(*assistant);
      set_attention_if_current(*assistant, generation, std::nullopt);
      set_status_if_current(*assistant, generation, STATUS_DOWN, exit_detail(exit));
      co_return;
    }
    auto known = assistant->state.with([](AssistantState& s) -> std::optional<std::uint32_t> {
      if (!s.session) return std::nullopt;
      return s.session->pid;
    });
    // Until launch_claude has stored the session there is no process id to go by, so the record is
    // searched by the id this launch was given.
    auto record = known ? read_session_by_pid(*known) : find_session_by_id(session_id);
    std::optional<std::string> reason;
    // Having no record is normal while Claude starts. Only after the grace is it taken as a
    // question that holds up the start; once a record appears, the reason is cleared unless the
    // record says waiting.
    if (!record) {
      if (assistant->clock->steady_now() - started > assistant->timings.question_grace)
        reason = "a question in its terminal";
    } else if (record->status == "waiting") {
      reason = record->waitingFor ? *record->waitingFor : std::string("input");
    }
    set_attention_if_current(*assistant, generation, std::move(reason));
    co_await sleep_for(assistant->timings.watch_period);
  }
}

// ---- Launching ----

}  // namespace

ChildSpec claude_launch_spec(const AssistantConfig& config, const std::filesystem::path& workspace,
                             std::string_view session_id) {
  // The path as text, with bytes that are not UTF-8 replaced.
  auto prompt_path = workspace / "assistant-prompt.md";
  auto path_text = json::parse(dump_compact(json(prompt_path.string()))).get<std::string>();
  auto spec = login_shell_command(claude_command_text(config, session_id, path_text),
                                  terminal_environment(current_environment()));
  // Claude runs in the folder where launch_claude has written the prompt file.
  spec.cwd = workspace;
  return spec;
}

ArgumentLimits system_argument_limits() {
  long all = ::sysconf(_SC_ARG_MAX);
  ArgumentLimits limits;
  // sysconf gives -1 when there is no fixed limit or the call fails; the smallest value POSIX
  // permits is used then.
  limits.all = all > 0 ? static_cast<std::size_t>(all) : _POSIX_ARG_MAX;
  limits.one = limits.all;
#ifdef __linux__
  // The kernel's own limit on one string: 32 pages.
  long page = ::sysconf(_SC_PAGESIZE);
  // With 4096-byte pages one string may take 131072 bytes, often far less than the limit on all of
  // them together.
  limits.one = std::min(limits.all, 32 * static_cast<std::size_t>(page > 0 ? page : 4096));
#endif
  return limits;
}

// Estimates what the system must copy to start the program and returns a message for the first
// limit exceeded, or nothing when it fits. A size equal to the limit passes.
std::optional<std::string> command_line_problem(const ChildSpec& spec, ArgumentLimits limits) {
  std::vector<const std::string*> strings{&spec.program, &spec.program};  // the path, and argv[0]
  for (const auto& a : spec.args) strings.push_back(&a);
  for (const auto& e : spec.env) strings.push_back(&e);
  std::size_t longest = 0;
  std::size_t all = 0;
  for (const auto* s : strings) {
    longest = std::max(longest, s->size() + 1);
    // Each string costs its bytes, the ending zero and one pointer: with 8-byte pointers, "abc"
    // counts 3 + 1 + 8 = 12.
    all += s->size() + 1 + sizeof(char*);
  }
  auto problem = [](std::size_t size, std::size_t limit) {
    return fmt::format("Claude's command line would take {} bytes, more than the {} the system allows; "
                       "use fewer connectors or shorter names",
                       size, limit);
  };
  if (longest > limits.one) return problem(longest, limits.one);
  if (all > limits.all) return problem(all, limits.all);
  return std::nullopt;
}

namespace {

// Stops the terminal on the blocking pool, whatever becomes of the caller: a posted job, so
// a cancelled caller, whose next wait throws, cannot skip it. The wake says it has stopped.
std::shared_ptr<Wake> stop_in_background(Assistant& assistant, std::shared_ptr<TerminalSession> terminal) {
  auto stopped = std::make_shared<Wake>(assistant.executor);
  // With nothing to stop the wake is raised at once, so callers wait the same way with or without
  // a terminal.
  if (!terminal) {
    stopped->notify();
    return stopped;
  }
  asio::post(assistant.blocking, [terminal = std::move(terminal), stopped] {
    stop_terminal(*terminal);
    stopped->notify();
  });
  return stopped;
}

// Whether the launch may still start a terminal: neither replaced nor cancelled by the exit.
bool still_launching(Assistant& assistant, std::uint64_t generation, const asio::cancellation_state& cancel) {
  return cancel.cancelled() == asio::cancellation_type::none && is_current_generation(assistant, generation);
}

// Replaces the terminal, starts Claude, waits for its session to register and sends the warm-up. A
// launch that was overtaken returns success, since it has nothing to report; a failure is what
// launch_task shows as the reason for "down".
asio::awaitable<Result<>> launch_claude(AssistantConfig config, std::shared_ptr<Assistant> assistant,
                                        std::uint64_t generation) {
  // The previous terminal has gone before the next one starts.
  auto previous = stop_in_background(*assistant, assistant->session.take());
  co_await previous->wait();
  if (!set_status_if_current(*assistant, generation, STATUS_STARTING, "launching Claude Code")) co_return Result<>{};

  if (auto ok = create_folders(assistant->workspace); !ok) co_return failure(ok.error());
  auto prompt_path = assistant->workspace / "assistant-prompt.md";
  auto written = co_await save_state_file_reported(prompt_path, compose_prompt(config));  // off the I/O workers
  if (!written) co_return failure(written.error());
  // The save cannot be cancelled: an exit or a restart that came meanwhile finds the launch
  // here, and it starts nothing.
  if (!still_launching(*assistant, generation, co_await asio::this_coro::cancellation_state)) co_return Result<>{};

  // A new id for each launch, so the search below cannot take the record of an earlier Claude for
  // this one.
  const std::string session_id = new_uuid();
  auto spec = claude_launch_spec(config, assistant->workspace, session_id);

  UniqueFd reader;
  auto opened = open_terminal(assistant->executor, spec, 30, 100, reader);
  if (!opened) co_return failure(opened.error());
  auto terminal = *opened;
  // C++ does not allow co_await inside a catch block, so the failure is carried out in this flag
  // and the terminal is stopped below.
  bool pumping = true;
  try {
    terminal->start_reader(std::move(reader));
  } catch (const std::system_error&) {
    pumping = false;
  }
  if (!pumping) {
    log_line("failed to spawn thread");
    auto stopped = stop_in_background(*assistant, terminal);
    co_await stopped->wait();
    co_return failure("failed to spawn thread");
  }
  // Stored, then checked: a shutdown that comes in between either takes it from the slot or
  // is seen here.
  assistant->session.set(terminal);
  if (!still_launching(*assistant, generation, co_await asio::this_coro::cancellation_state)) {
    // The slot may be empty already because shutdown_assistant took the terminal. It is stopped
    // here in either case, so stop_terminal can be called twice for one terminal.
    if (assistant->session.get() == terminal) assistant->session.take();
    auto stopped = stop_in_background(*assistant, terminal);
    co_await stopped->wait();
    co_return Result<>{};
  }
  // Started before the wait for registration, so an early exit or a question in the terminal is
  // reported while the loop below is still polling.
  spawn_task(assistant->executor, "status watcher", watch_claude(assistant, terminal, session_id, generation));

  const auto deadline = assistant->clock->steady_now() + assistant->timings.launch_deadline;
  std::optional<SessionInfo> up;
  for (;;) {
    if (!is_current_generation(*assistant, generation)) co_return Result<>{};
    if (auto record = find_session_by_id(session_id)) {
      struct stat st {};
      // A record alone is not enough: messages go through the socket it names, so the launch also
      // waits until that path exists.
      if (::stat(record->messagingSocketPath.c_str(), &st) == 0) {
        up = std::move(record);
        break;
      }
    }
    // Ended before it registered: the watcher reports why, and its words stay.
    if (has_ended(*terminal)) co_return Result<>{};
    // The terminal is left open on this failure, so the Claude tab still shows what held up the
    // start.
    if (assistant->clock->steady_now() > deadline)
      co_return failure(fmt::format("Claude did not start within {}s; see the Claude tab",
                                    assistant->timings.launch_deadline.count() / 1000));
    co_await sleep_for(assistant->timings.launch_poll);
  }

  // Read before the record is moved into the state.
  const auto pid = up->pid;
  bool stored = assistant->state.with([&](AssistantState& s) {
    if (s.generation != generation) return false;
    s.session = std::move(up);
    return true;
  });
  if (!stored) co_return Result<>{};

  if (warmup_disabled()) {
    if (set_status_if_current(*assistant, generation, STATUS_READY,
                              fmt::format("pid {} is up; warm-up skipped (ZELVO_WARMUP=off)", pid)))
      send_idle(*assistant);
    co_return Result<>{};
  }
  if (!set_status_if_current(*assistant, generation, STATUS_WARMING,
                             fmt::format("pid {} is up; warming up tools", pid)))
    co_return Result<>{};
  // The status stays "warming" after this send; take_answer sets ready when the answer comes, or
  // reply_timer does when none arrives.
  auto sent = co_await send_cross_session_message(assistant, std::string(WARMUP_PROMPT), MessageKind::Warmup,
                                                  std::nullopt);
  if (!sent) co_return failure(sent.error());
  co_return Result<>{};
}

// The lock is held for the whole launch, so a second launch cannot open its terminal while the
// first is still starting. With three quick restarts, the launches overtaken while waiting return
// at the check below and the latest one runs.
asio::awaitable<void> launch_task(AssistantConfig config, std::shared_ptr<Assistant> assistant,
                                  std::uint64_t generation) {
  // Launches run one at a time; one that is already stale when its turn comes starts nothing.
  auto guard = co_await assistant->launch_lock.lock();
  if (!is_current_generation(*assistant, generation)) co_return;
  auto result = co_await launch_claude(std::move(config), assistant, generation);
  // The error of a replaced launch is dropped here, so it cannot mark its successor as down.
  if (!result) set_status_if_current(*assistant, generation, STATUS_DOWN, result.error().detail());
}

}  // namespace

// Serves for the first start and for restarts. Without a configuration it only tells the pages
// that setup is awaited and leaves a running session alone.
void start_assistant(const std::shared_ptr<AppState>& state) {
  if (state->exiting.load()) return;  // the exit stops the terminal; no new one after it
  auto config = config_snapshot(*state);
  if (!config) {
    state->hub.publish({{"type", "state"}, {"state", STATUS_SETUP}, {"detail", "waiting for setup"}});
    return;
  }
  log_line("starting Claude: " + config_summary(*config));
  auto& assistant = state->assistant;
  // Raising the generation makes the older launch, watcher and new conversation stop at their next
  // check. The clearing flag is reset here because an overtaken new_conversation returns without
  // doing so, and a flag left set would refuse every later one.
  auto generation = assistant->state.with([](AssistantState& s) {
    s.session.reset();
    s.clearing = false;
    return ++s.generation;
  });
  fail_pending_messages(*assistant);
  set_attention(*assistant, std::nullopt);
  spawn_task(assistant->executor, "launch", launch_task(std::move(*config), assistant, generation));
}

// The generation rises before the slot is emptied, so a launch that stores its terminal just
// afterwards sees that it is out of date and stops the terminal itself. The stop runs on the
// calling thread, so this returns only when stop_terminal does.
void shutdown_assistant(Assistant& assistant) {
  assistant.state.with([](AssistantState& s) { ++s.generation; });
  if (auto terminal = assistant.session.take()) stop_terminal(*terminal);
}

// ---- New conversation ----

asio::awaitable<void> new_conversation(std::shared_ptr<AppState> state, bool warm) {
  auto assistant = state->assistant;
  auto& t = assistant->timings;
  // Testing and setting the flag in one locked section lets a single clear run at a time; a second
  // request, or one without a session, is ignored.
  auto generation = assistant->state.with([](AssistantState& s) -> std::optional<std::uint64_t> {
    if (!s.session || s.clearing) return std::nullopt;
    s.clearing = true;
    return s.generation;
  });
  if (!generation) co_return;
  auto has_session = [&] { return assistant->state.with([](AssistantState& s) { return s.session.has_value(); }); };

  auto first_deadline = assistant->clock->steady_now() + t.first_idle_wait;
  for (;;) {
    if (!is_current_generation(*assistant, *generation)) co_return;
    // When the deadline passes the command is typed anyway, so a session that never reports idle
    // cannot block the new conversation for good.
    if (assistant_is_idle(*assistant) || assistant->clock->steady_now() >= first_deadline || !has_session()) break;
    co_await sleep_for(t.first_idle_poll);
  }
  if (!is_current_generation(*assistant, *generation)) co_return;
  report_typing(*state, "\"/clear\"", co_await type_into_terminal(assistant, "/clear"));

  auto second_deadline = assistant->clock->steady_now() + t.second_idle_wait;
  // A look straight after typing could still find the idle status from before the command and end
  // the wait too early.
  co_await sleep_for(t.clear_pause);
  for (;;) {
    if (!is_current_generation(*assistant, *generation)) co_return;
    if (assistant_is_idle(*assistant) || assistant->clock->steady_now() >= second_deadline) break;
    co_await sleep_for(t.second_idle_poll);
  }
  // The flag is released only for the same generation; after a restart it may already belong to a
  // newer clear.
  bool current = assistant->state.with([&](AssistantState& s) {
    if (s.generation != *generation) return false;
    s.clearing = false;
    return true;
  });
  if (!current) co_return;

  if (warm && !warmup_disabled()) {
    // A Claude that has exited stays "down": no "warming", and no "ready" after the failed send.
    auto exited = [&] {
      return assistant->state.with([](AssistantState& s) { return !s.session || s.status == STATUS_DOWN; });
    };
    if (!exited()) {
      if (!set_status_if_current(*assistant, *generation, STATUS_WARMING, "new conversation; warming up tools"))
        co_return;
      auto sent = co_await send_cross_session_message(assistant, std::string(WARMUP_PROMPT), MessageKind::Warmup,
                                                      std::nullopt);
      // No idle event yet: the warm-up is pending, and its answer or its timeout sends one when
      // the list is empty.
      if (sent) co_return;
      if (!exited()) set_status_if_current(*assistant, *generation, STATUS_READY, "warm-up could not be sent");
    }
  }
  // Reached when no warm-up is on its way, so nothing else would tell the listeners that the clear
  // is over.
  send_idle(*assistant);
}

}  // namespace zelvo
