// The answer loop: the assistant's events become status, attention, answer, skip and
// timeout events for the pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "claude/assistant.hpp"
#include "util/json.hpp"

namespace zelvo {

struct AppState;

struct AnswerLink {
  std::string title;
  std::string url;
  bool internal = false;
  bool operator==(const AnswerLink&) const = default;
};

struct Answer {
  std::string q;
  std::vector<std::string> bullets;
  std::vector<AnswerLink> links;  // public links first, internal ones last
  bool operator==(const Answer&) const = default;
};

struct ReplyOutcome {
  struct Skip {};
  struct Unparsed {};
  std::variant<Skip, Answer, Unparsed> form;
};

// The JSON object in a reply, read leniently: text around it is ignored.
ReplyOutcome parse_reply(std::string_view text);
// One element of "links": only http and https addresses count.
std::optional<AnswerLink> answer_link(const json& value);
// "" for null, the string itself, or the compact JSON of any other value.
std::string value_to_text(const json& value);

// The "answer" or "skip" event for a reply, and its log line.
struct ReplyEvent {
  json event;
  std::string log;
};
ReplyEvent reply_event(const std::string& text, const std::optional<SentMessage>& sent,
                       std::chrono::steady_clock::time_point now);

// The one reader of the assistant's events; ends when the channel closes.
boost::asio::awaitable<void> answer_loop(std::shared_ptr<AppState> state, AssistantEvents::Receiver events);

// What the page shows when a reply holds no usable object: its first characters.
inline constexpr std::size_t kUnparsedReplyChars = 500;

}  // namespace zelvo
