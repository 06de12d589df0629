// Caption intake: classification of one message, then its effect on the application.
#include "pipeline/captions.hpp"

#include <fmt/format.h>

#include "app.hpp"
#include "pipeline/call.hpp"
#include "pipeline/extensions.hpp"
#include "pipeline/sender.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zelvo {

namespace asio = boost::asio;

namespace {

// When the words were spoken: the message's own time when it is a whole number of
// milliseconds between 1 and now, else now.
std::uint64_t spoken_time(const json& message, std::uint64_t now) {
  auto it = message.find("spokenAt");
  // A fraction such as 5.0 or a number in a string is not an integer here and falls back to now.
  if (it == message.end() || !it->is_number_integer()) return now;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    // With now at 1000, 1000 is kept, while 0 and 1001 both become 1000.
    return v >= 1 && v <= now ? v : now;
  }
  auto v = it->get<std::int64_t>();
  // The lower bound is tested before the cast, since a negative value cast to unsigned would turn
  // huge.
  return v >= 1 && static_cast<std::uint64_t>(v) <= now ? static_cast<std::uint64_t>(v) : now;
}

}  // namespace

bool final_caption_passes(std::string_view t) {
  if (t.empty()) return false;
  // One final dot is ignored, so "[Music]." is judged like "[Music]". With two dots the last
  // character is no bracket, and the caption passes.
  std::string_view u = t.ends_with('.') ? t.substr(0, t.size() - 1) : t;
  // Reached only by a lone ".", which passes.
  if (u.empty()) return true;
  // Only the whole caption counts: "Foreign." is dropped, "foreign policy" is kept.
  if (u.size() == 7 && equals_ignoring_ascii_case(u, "foreign")) return false;
  // The inner search makes sure one pair encloses everything: "[Music]" is dropped, but "[a] b
  // [c]" has a closing bracket inside and passes.
  if (u.size() >= 2 && u.front() == '[' && u.back() == ']' &&
      u.substr(1, u.size() - 2).find(']') == std::string_view::npos)
    return false;
  // Only the outer characters are looked at, so "(a) b (c)" is dropped too.
  if (u.size() >= 2 && u.front() == '(' && u.back() == ')') return false;
  return true;
}

std::string caption_speaker(const json& message) {
  std::string speaker = string_field(message, "speaker");
  if (speaker.empty()) return "Unknown";
  // Exact match: "you" stays as it is.
  if (speaker == "You") return "Me";
  return take_chars(speaker, kSpeakerNameChars);
}

CaptionOutcome classify_caption(const json& message, std::uint64_t now) {
  if (!message.is_object()) return {CaptionOutcome::Ignore{}};
  auto type_it = message.find("type");
  // The type must be known to be a string first, as get_ref throws on any other kind.
  if (type_it == message.end() || !type_it->is_string()) return {CaptionOutcome::Ignore{}};
  const auto& type = type_it->get_ref<const std::string&>();

  if (type == "status")
    return {CaptionOutcome::Meet{true_field(message, "inCall"), true_field(message, "captions")}};
  if (type != "partial" && type != "final") return {CaptionOutcome::Ignore{}};

  std::string speaker = caption_speaker(message);
  // Cut, then trimmed again: the cut may end on a blank.
  std::string text = trim_space(take_chars(trim_space(string_field(message, "text")), kCaptionTextChars));
  // Partials leave before the filter below, so "[Music]" or an empty text still reaches the pages
  // in this form, but adds no transcript line.
  if (type == "partial") {
    return {CaptionOutcome::Partial{
        {{"type", "caption"}, {"speaker", speaker}, {"text", text}, {"partial", true}}}};
  }
  if (!final_caption_passes(text)) return {CaptionOutcome::Ignore{}};
  bool revised = true_field(message, "revised");
  CaptionOutcome::Final final_caption;
  // Built before the event, which moves speaker and text away.
  final_caption.line = make_line(speaker, revised, text);
  final_caption.spoken = spoken_time(message, now);
  // "at" is the time of arrival; the spoken time travels separately, to the transcript.
  final_caption.event = {{"type", "caption"}, {"speaker", std::move(speaker)}, {"text", std::move(text)},
                         {"partial", false},  {"revised", revised},            {"at", now}};
  return {std::move(final_caption)};
}

// The message is a reference in a coroutine that runs only once awaited, so the caller must keep
// it alive until then. It is read before the first suspension; the outcome holds its own copies.
asio::awaitable<void> handle_caption_message(std::shared_ptr<AppState> state, const json& message,
                                             CaptionSource source) {
  auto outcome = classify_caption(message, state->clock->wall_ms());
  if (auto* meet = std::get_if<CaptionOutcome::Meet>(&outcome.form)) {
    // A status from an extension link goes through the extension report; any other sets the call
    // status directly, with no app name. An ignored message matches no branch and has no effect.
    if (source.extension_link)
      co_await report_extension_status(state, *source.extension_link, meet->in_call, meet->captions);
    else
      set_meet_status(state, meet->in_call, meet->captions, std::nullopt);
  } else if (auto* partial = std::get_if<CaptionOutcome::Partial>(&outcome.form)) {
    state->hub.publish(std::move(partial->event));
  } else if (auto* final_caption = std::get_if<CaptionOutcome::Final>(&outcome.form)) {
    // Shown first, pending a moment later: a page may see the caption before it is sent.
    state->hub.publish(std::move(final_caption->event));
    // The result is carried out of the block so that the log line is written after the transcript
    // is released.
    bool dropping = state->transcript.with([&](Transcript& t) {
      return append_line(t, std::move(final_caption->line), final_caption->spoken);
    });
    if (dropping)
      log_line(fmt::format("transcript: Claude is not taking lines; dropping the oldest pending ones "
                           "(keeping at most {} lines, {} KiB)",
                           kPendingLinesLimit, kPendingBytesLimit / 1024));
    // Restarted by each final caption that passed, never by partials. The callback holds its own
    // shared_ptr, so the state is still there when it runs.
    state->debounce.restart(state->executor(), state->timings.debounce,
                            [state]() { return send_transcript(state); });
  }
}

}  // namespace zelvo
