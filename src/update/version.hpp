// Semantic versions as the update manifest and the comparator read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers
  bool operator==(const SemVer&) const = default;
};

// MAJOR.MINOR.PATCH[-pre][+build] as semver.org writes it; nothing else is a version.
std::optional<SemVer> parse_semver(std::string_view text);

// Offer the remote version unless it equals the running one in all five parts: a lower
// version (a publisher's rollback) or other build metadata is offered too. A version that
// does not parse is never equal.
bool version_differs(std::string_view running, std::string_view remote);

}  // namespace zelvo
