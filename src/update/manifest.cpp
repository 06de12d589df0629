// The release manifest.
#include "update/manifest.hpp"

#include <fmt/format.h>

#include "update/version.hpp"
#include "util/json.hpp"

namespace zelvo {

// Built once, on the first call, and kept in a static string, so the returned view stays valid
// until the process ends. A Linux build for x86-64 gives "linux-x86_64"; another processor gives
// "unknown" as its second half, and parse_manifest then fails unless the manifest has an entry
// under that very key.
std::string_view update_platform() {
#if defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#else
  constexpr std::string_view os = "linux";
#endif
#if defined(__aarch64__)
  constexpr std::string_view cpu = "aarch64";
#elif defined(__x86_64__)
  constexpr std::string_view cpu = "x86_64";
#else
  constexpr std::string_view cpu = "unknown";
#endif
  static const std::string name = fmt::format("{}-{}", os, cpu);
  return name;
}

namespace {

// The error names only the key; parse_manifest adds which part of the manifest lacked it. An empty
// string is still text and passes.
Result<std::string> text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return failure(fmt::format("\"{}\" is missing", key));
  if (!it->is_string()) return failure(fmt::format("\"{}\" is not text", key));
  return it->get<std::string>();
}

}  // namespace

Result<Release> parse_manifest(std::string_view text, std::string_view platform) {
  auto value = parse_json_unique_keys(text);
  if (!value) return failure(std::move(value.error()).context("the release manifest is not valid JSON"));
  if (!value->is_object()) return failure("the release manifest is not a JSON object");
  Release release;
  auto version = text_member(*value, "version");
  if (!version) return failure(std::move(version.error()).context("the release manifest has no version"));
  // Checked before the move below, because the message quotes the text. The release keeps the
  // version as written, not its parsed form.
  if (!parse_semver(*version)) return failure(fmt::format("the release manifest's version {} is not a semantic version", *version));
  release.version = std::move(*version);
  // A missing key and null both leave the notes unset, while "" is kept as notes that are present
  // but empty.
  if (auto notes = value->find("notes"); notes != value->end() && !notes->is_null()) {
    if (!notes->is_string()) return failure("the release manifest's notes are not text");
    release.notes = notes->get<std::string>();
  }
  auto platforms = value->find("platforms");
  if (platforms == value->end() || !platforms->is_object()) return failure("the release manifest lists no platforms");
  // Only the requested platform's entry is looked at, so a malformed entry for another platform
  // does not fail the parse.
  auto entry = platforms->find(platform);
  if (entry == platforms->end() || !entry->is_object())
    return failure(fmt::format("the release has no package for {}", platform));
  auto url = text_member(*entry, "url");
  if (!url) return failure(std::move(url.error()).context(fmt::format("the {} package has no address", platform)));
  auto signature = text_member(*entry, "signature");
  if (!signature) return failure(std::move(signature.error()).context(fmt::format("the {} package has no signature", platform)));
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  return release;
}

}  // namespace zelvo
