// Sending pending lines.
#include "pipeline/sender.hpp"

#include "app.hpp"
#include "util/task.hpp"

namespace zelvo {

namespace asio = boost::asio;

namespace {

// Whether the session can take a message now: ready, nothing waiting, no /clear going on.
bool session_takes_message(Assistant& assistant) {
  bool ready = assistant.state.with([](AssistantState& s) { return s.status == STATUS_READY; });
  if (!ready) return false;
  return assistant.state.with([](AssistantState& s) { return s.pending.empty() && !s.clearing; });
}

struct TakenLines {
  MessageKind kind = MessageKind::Auto;
  std::vector<TranscriptLine> lines;
  std::optional<std::uint64_t> last_speech;
};

std::optional<TakenLines> take_lines(Transcript& t) {
  TakenLines taken;
  if (t.ask)
    taken.kind = MessageKind::Ask;
  else if (t.lines.empty() || !has_substance(t.lines))
    return std::nullopt;
  t.ask = false;
  t.dropping = false;
  taken.lines = std::exchange(t.lines, {});
  taken.last_speech = std::exchange(t.last_speech, std::nullopt);
  return taken;
}

// The taken lines go back in front of the ones that came meanwhile.
void put_back(Transcript& t, TakenLines taken) {
  taken.lines.insert(taken.lines.end(), std::make_move_iterator(t.lines.begin()),
                     std::make_move_iterator(t.lines.end()));
  t.lines = std::move(taken.lines);
  keep_newest_lines(t);
  t.ask = t.ask || taken.kind == MessageKind::Ask;
  if (taken.last_speech) t.last_speech = t.last_speech ? std::max(*t.last_speech, *taken.last_speech) : taken.last_speech;
}

}  // namespace

std::string message_text(MessageKind kind, std::span<const TranscriptLine> lines) {
  std::string text = kind == MessageKind::Ask ? "ASK NOW" : "";
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

asio::awaitable<void> send_transcript(std::shared_ptr<AppState> state) {
  auto guard = co_await state->send_lock.lock();
  if (!session_takes_message(*state->assistant)) co_return;
  auto taken = state->transcript.with([](Transcript& t) { return take_lines(t); });
  if (!taken) co_return;

  // "sent" goes out once the message is registered and before it is delivered, so a page
  // never sees its answer first; a delivery that then fails is followed by "error".
  std::function<void(const SentMessage&)> announce = [&](const SentMessage& sent) {
    state->hub.publish({{"type", "sent"},
                        {"id", sent.id},
                        {"kind", kind_name(sent.kind)},
                        {"at", sent.sent_ms},
                        {"lines", taken->lines}});
  };
  auto sent = co_await send_cross_session_message(state->assistant, message_text(taken->kind, taken->lines),
                                                  taken->kind, taken->last_speech, announce);
  if (sent) co_return;
  // The error is published under the transcript lock, the one nesting the hub allows, so a
  // page never sees the error before the lines are back.
  state->transcript.with([&](Transcript& t) {
    put_back(t, std::move(*taken));
    state->hub.publish({{"type", "error"}, {"message", "could not reach Claude: " + sent.error().message()}});
  });
}

void spawn_send(const std::shared_ptr<AppState>& state) {
  spawn_task(state->executor(), "sender", send_transcript(state));
}

}  // namespace zelvo
