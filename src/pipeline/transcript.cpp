// The pending transcript.
#include "pipeline/transcript.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace zelvo {

namespace {

constexpr std::size_t kWordsWorthAsking = 4;

bool line_has_substance(std::string_view line) {
  if (line.find('?') != std::string_view::npos) return true;
  auto colon = line.find(':');
  // The speaker's name and any " (corrected)" never count toward the four words: "Ana: yes, that
  // works" has three and fails, "Ana: yes, that works fine" passes.
  auto said = colon == std::string_view::npos ? line : line.substr(colon + 1);
  return split_words(said).size() >= kWordsWorthAsking;
}

}  // namespace

bool has_substance(std::span<const TranscriptLine> lines) {
  for (const auto& line : lines)
    if (line_has_substance(line)) return true;
  return false;
}

bool keep_newest_lines(Transcript& t) {
  std::size_t bytes = 0, keep = 0;
  for (auto it = t.lines.rbegin(); it != t.lines.rend(); ++it) {
    // The walk runs from the newest line back and stops at the first that does not fit, so the
    // kept lines stay contiguous. A newest line over the byte limit by itself leaves keep at 0 and
    // empties the transcript.
    if (keep == kPendingLinesLimit || bytes + it->size() > kPendingBytesLimit) break;
    bytes += it->size();
    ++keep;
  }
  if (keep == t.lines.size()) return false;
  t.lines.erase(t.lines.begin(), t.lines.end() - static_cast<std::ptrdiff_t>(keep));
  return true;
}

bool append_line(Transcript& t, TranscriptLine line, std::uint64_t spoken) {
  t.lines.push_back(std::move(line));
  t.last_speech = t.last_speech ? std::max(*t.last_speech, spoken) : spoken;
  // The trim has to come first in this test: with t.dropping checked before it, the bounds would
  // stop applying after the first drop.
  if (!keep_newest_lines(t) || t.dropping) return false;
  t.dropping = true;
  return true;
}

TranscriptLine make_line(std::string_view speaker, bool revised, std::string_view text) {
  TranscriptLine line(speaker);
  if (revised) line += " (corrected)";
  line += ": ";
  line += text;
  return line;
}

}  // namespace zelvo
