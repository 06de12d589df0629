// The answer loop and the reply format.
#include "pipeline/answers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app.hpp"
#include "pipeline/sender.hpp"
#include "util/log.hpp"
#include "util/task.hpp"
#include "util/text.hpp"

namespace zelvo {

namespace asio = boost::asio;

std::string value_to_text(const json& value) {
  // Null must be caught before the dump, which would turn it into the four letters null. A string
  // skips the dump as well, since dumping adds quotes and escapes: the string a stays a, while
  // [1,2] becomes the text [1,2].
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return dump_compact(value);
}

std::optional<AnswerLink> answer_link(const json& value) {
  std::string url = string_field(value, "url");
  if (!url.starts_with("https://") && !url.starts_with("http://")) return std::nullopt;
  AnswerLink link;
  link.title = string_field(value, "title");
  if (link.title.empty()) link.title = url;
  // Moved only now: the title may have needed a copy of it one step earlier.
  link.url = std::move(url);
  auto internal = value_field(value, "internal");
  // The type is checked first because get<bool> throws on anything else. Only a real true counts
  // as internal; 1 or "true" leaves the link public.
  link.internal = internal.is_boolean() && internal.get<bool>();
  return link;
}

ReplyOutcome parse_reply(std::string_view text) {
  auto open = text.find('{');
  auto close = text.rfind('}');
  // The span runs from the first opening brace to the last closing one, so words before and after
  // fall away. In "} {" the closing brace comes first, and the length below would wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return {ReplyOutcome::Unparsed{}};
  auto value = parse_json(text.substr(open, close - open + 1));
  if (!value || !value->is_object()) return {ReplyOutcome::Unparsed{}};
  // Skip wins over any q, bullets or links in the same object.
  if (true_field(*value, "skip")) return {ReplyOutcome::Skip{}};

  Answer answer;
  answer.q = value_to_text(value_field(*value, "q"));
  // A value that is not an array leaves the list empty, and the reply still counts as an answer.
  if (auto bullets = value_field(*value, "bullets"); bullets.is_array())
    for (const auto& b : bullets) answer.bullets.push_back(value_to_text(b));
  if (auto links = value_field(*value, "links"); links.is_array()) {
    for (const auto& l : links)
      if (auto link = answer_link(l)) answer.links.push_back(std::move(*link));
    // Stable, so each group keeps the reply's order: public A, internal B, public C becomes A, C,
    // B.
    std::stable_partition(answer.links.begin(), answer.links.end(), [](const AnswerLink& l) { return !l.internal; });
  }
  return {std::move(answer)};
}

namespace {

json links_json(const std::vector<AnswerLink>& links) {
  json out = json::array();
  for (const auto& l : links) out.push_back({{"title", l.title}, {"url", l.url}, {"internal", l.internal}});
  return out;
}

// One overload per kind of event, as std::visit needs. The state is held by reference, so a
// Visitor must not outlive the call that made it.
struct Visitor {
  const std::shared_ptr<AppState>& state;

  void operator()(const AssistantEvent::Status& s) const {
    log_line(s.detail.empty() ? "claude: " + s.state : "claude: " + s.state + " \u2014 " + s.detail);
    state->hub.publish({{"type", "state"}, {"state", s.state}, {"detail", s.detail}});
  }
  void operator()(const AssistantEvent::Attention& a) const {
    state->hub.publish({{"type", "attention"}, {"on", a.reason.has_value()},
                        {"reason", a.reason ? json(*a.reason) : json(nullptr)}});
  }
  void operator()(const AssistantEvent::Reply& r) const {
    auto reply = reply_event(r.text, r.sent, state->assistant->clock->steady_now());
    log_line(std::move(reply.log));
    state->hub.publish(std::move(reply.event));
  }
  void operator()(const AssistantEvent::Timeout& t) const {
    // A warm-up that timed out is dropped here, so no page hears of it.
    if (t.sent.kind == MessageKind::Warmup) return;
    state->hub.publish({{"type", "timeout"}, {"id", t.sent.id}});
  }
  // A plain function can't co_await, so the send is spawned and the loop goes back to reading
  // events.
  void operator()(const AssistantEvent::Idle&) const { spawn_send(state); }
};

}  // namespace

ReplyEvent reply_event(const std::string& text, const std::optional<SentMessage>& sent,
                       std::chrono::steady_clock::time_point now) {
  std::uint64_t ms = 0, wait_ms = 0;
  if (sent) {
    auto took = now - sent->sent_at;
    // Clamped while still signed: -1 ms cast to unsigned would become an enormous duration.
    ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Both stamps are unsigned, so they are compared before subtracting: spoken 9500 and sent
    // 12000 give 2500, spoken 9500 and sent 9000 give 0.
    wait_ms = sent->sent_ms > sent->spoken_ms ? sent->sent_ms - sent->spoken_ms : 0;
  }
  auto outcome = parse_reply(text);
  bool skip = std::holds_alternative<ReplyOutcome::Skip>(outcome.form);
  json event = {{"type", skip ? "skip" : "answer"},
                {"id", sent ? json(sent->id) : json(nullptr)},
                {"ms", ms},
                {"waitMs", wait_ms}};
  if (auto* answer = std::get_if<Answer>(&outcome.form)) {
    event["q"] = answer->q;
    event["bullets"] = answer->bullets;
    event["links"] = links_json(answer->links);
  } else if (!skip) {
    // An unparsed reply still goes out as "answer", with the start of its raw text as the single
    // bullet, so pages need no third form.
    event["q"] = "";
    event["bullets"] = json::array({take_chars(text, kUnparsedReplyChars)});
    event["links"] = json::array();
  }
  std::string log = fmt::format("reply #{}: {} \u00b7 {:.1f}s before Claude + {:.1f}s Claude", sent ? sent->id : 0,
                                skip ? "skip" : "answer", static_cast<float>(wait_ms) / 1000.0f,
                                static_cast<float>(ms) / 1000.0f);
  return {std::move(event), std::move(log)};
}

asio::awaitable<void> answer_loop(std::shared_ptr<AppState> state, AssistantEvents::Receiver events) {
  for (;;) {
    // The receive stands outside the try: if it throws, the coroutine ends rather than logging and
    // retrying without end.
    auto event = co_await events.recv();
    if (!event) co_return;
    // One event that fails costs that event only; the loop goes on.
    try {
      std::visit(Visitor{state}, event->value);
    } catch (...) {
      log_line("answer loop: " + exception_text(std::current_exception()));
    }
  }
}

}  // namespace zelvo
