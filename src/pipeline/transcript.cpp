// The pending transcript.
#include "pipeline/transcript.hpp"

#include "util/text.hpp"

namespace zelvo {

namespace {

constexpr std::size_t kWordsWorthAsking = 4;

bool line_has_substance(std::string_view line) {
  if (line.find('?') != std::string_view::npos) return true;
  auto colon = line.find(':');
  auto said = colon == std::string_view::npos ? line : line.substr(colon + 1);
  return split_words(said).size() >= kWordsWorthAsking;
}

}  // namespace

bool has_substance(std::span<const TranscriptLine> lines) {
  for (const auto& line : lines)
    if (line_has_substance(line)) return true;
  return false;
}

TranscriptLine make_line(std::string_view speaker, bool revised, std::string_view text) {
  TranscriptLine line(speaker);
  if (revised) line += " (corrected)";
  line += ": ";
  line += text;
  return line;
}

}  // namespace zelvo
