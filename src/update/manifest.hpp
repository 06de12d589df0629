// The release manifest of one channel, <base>/<channel>.json:
//   {"version": "0.3.17", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...tar.gz", "signature": "<.minisig text>"}}}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zelvo {

// What the manifest offers for this platform.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;        // the package, https only
  std::string signature;  // the text of its minisign signature file
};

// "linux-x86_64", "darwin-aarch64", ...: the key of this build's package in the manifest.
std::string_view update_platform();

// Strict: one JSON object without repeated keys, a semantic version, optional notes (text or
// null) and an entry for `platform` with a url and a signature, both text. Other keys are
// ignored so later manifests can add some.
Result<Release> parse_manifest(std::string_view text, std::string_view platform);

}  // namespace zelvo
