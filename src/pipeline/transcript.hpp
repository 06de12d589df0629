// The pending transcript: final caption lines not yet sent to the Claude Code session.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelvo {

// One final caption as text: the speaker, " (corrected)" for a revision, ": ", the text.
using TranscriptLine = std::string;

// While Claude Code takes nothing, the pending lines keep only the newest within both.
inline constexpr std::size_t kPendingLinesLimit = 500;
inline constexpr std::size_t kPendingBytesLimit = 256 * 1024;

struct Transcript {
  std::optional<std::uint64_t> last_speech;  // latest spoken time among the pending lines
  std::vector<TranscriptLine> lines;         // oldest first
  bool ask = false;                          // the user asked for an answer now
  bool dropping = false;                     // older lines were dropped since lines were last taken
};

// Drops the oldest lines past the bounds; whether any went.
bool keep_newest_lines(Transcript& t);
// Appends a final line within the bounds. True only the first time it drops older lines
// since the pending lines were last taken, which is when the log says so.
bool append_line(Transcript& t, TranscriptLine line, std::uint64_t spoken);

// Whether pending lines are worth asking about: a "?" anywhere in a line, or at least four
// words after its first colon (the whole line when it has none).
bool has_substance(std::span<const TranscriptLine> lines);

// A line as the transcript keeps it.
TranscriptLine make_line(std::string_view speaker, bool revised, std::string_view text);

}  // namespace zelvo
