// An /ext caption message of any shape is classified without a crash; what a caption shows
// comes from the message's own speaker and text, cut to their limits.
#include <algorithm>
#include <variant>

#include "fuzz.hpp"
#include "pipeline/captions.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

// Each input is parsed, classified at the fixed time below, and the resulting form is compared
// with the type the message itself names. Partial and final captions also go through check_shown,
// which holds the event against the message's raw fields. A message that gives none of the three
// forms passes with no further check. The fixed clock makes a kept input replay the same way.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): in C3 A9 only C3 counts, so
// the result is 1.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void check_shown(const zelvo::json& message, const zelvo::json& event) {
  auto sent_speaker = zelvo::string_field(message, "speaker");
  auto speaker = event.at("speaker").get<std::string>();
  // A prefix alone could be cut too short, so the length must be exact too: 250 characters sent
  // show 200, and 30 show 30.
  if (sent_speaker.empty())
    FUZZ_CHECK(speaker == "Unknown");
  else if (sent_speaker == "You")
    FUZZ_CHECK(speaker == "Me");
  else
    FUZZ_CHECK(sent_speaker.starts_with(speaker) && chars(speaker) == std::min<std::size_t>(chars(sent_speaker), 200));
  auto text = event.at("text").get<std::string>();
  FUZZ_CHECK(zelvo::string_field(message, "text").find(text) != std::string::npos);
  FUZZ_CHECK(chars(text) <= zelvo::kCaptionTextChars);
  FUZZ_CHECK(text == zelvo::trim_space(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  (void)zelvo::final_caption_passes(text);
  auto value = zelvo::parse_json(text);
  if (!value) return 0;
  auto outcome = zelvo::classify_caption(*value, kNow);
  auto type = zelvo::string_field(*value, "type");
  if (auto* partial = std::get_if<zelvo::CaptionOutcome::Partial>(&outcome.form)) {
    FUZZ_CHECK(type == "partial");
    check_shown(*value, partial->event);
  } else if (auto* final_caption = std::get_if<zelvo::CaptionOutcome::Final>(&outcome.form)) {
    FUZZ_CHECK(type == "final");
    check_shown(*value, final_caption->event);
    FUZZ_CHECK(!final_caption->event.at("text").get<std::string>().empty());
    FUZZ_CHECK(final_caption->spoken >= 1 && final_caption->spoken <= kNow);
    FUZZ_CHECK(final_caption->event.at("at") == kNow);
  } else if (auto* meet = std::get_if<zelvo::CaptionOutcome::Meet>(&outcome.form)) {
    FUZZ_CHECK(type == "status");
    FUZZ_CHECK(meet->in_call == (value->value("inCall", zelvo::json()) == zelvo::json(true)));
  }
  return 0;
}
