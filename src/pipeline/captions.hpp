// Caption intake: what each extension or audio-helper message means, and acting on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "pipeline/transcript.hpp"
#include "util/json.hpp"

namespace zelvo {

struct AppState;

// A real caption is a few hundred characters and a name a few dozen; longer ones are cut
// at a character boundary.
inline constexpr std::size_t kCaptionTextChars = 2000;
inline constexpr std::size_t kSpeakerNameChars = 200;

struct CaptionOutcome {
  struct Meet {
    bool in_call = false;
    bool captions = false;
  };
  struct Partial {
    json event;
  };
  struct Final {
    json event;
    TranscriptLine line;
    std::uint64_t spoken = 0;
  };
  struct Ignore {};
  std::variant<Meet, Partial, Final, Ignore> form;
};

// The pure step: reads nothing but the message and the current time.
CaptionOutcome classify_caption(const json& message, std::uint64_t now);

// Whether a trimmed final caption is speech rather than a captioning marker.
bool final_caption_passes(std::string_view text);

// Who spoke: "Me" for the local user, "Unknown" when the message names nobody.
std::string caption_speaker(const json& message);

// Where a message came from: one /ext connection, or a source that reports on its own.
struct CaptionSource {
  std::optional<std::uint64_t> extension_link;
};

// Acts on one message; never fails. It waits only on short locks and, for a status from an
// extension, on the lock that keeps call-status changes in order.
// No default for `source`: a defaulted aggregate argument inside a co_await is destroyed
// twice (GCC 12).
boost::asio::awaitable<void> handle_caption_message(std::shared_ptr<AppState> state, const json& message,
                                                    CaptionSource source);

}  // namespace zelvo
