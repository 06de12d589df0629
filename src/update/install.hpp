// Installing a package (a tar.gz of the bundle's content): extract beside the bundle, check
// the result and that its executable starts, swap the two folders in one step, then remove
// the old one. Where the file system can swap folders in one step, a kill at any moment leaves
// a whole bundle, old or new, at its path.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "util/error.hpp"

namespace zelvo {

struct InstallLimits {
  std::uint64_t max_extracted_bytes = 4ull << 30;  // what a compressed package may expand to
  std::chrono::milliseconds start_limit{30'000};   // for the new executable to report its version
  std::chrono::milliseconds first_start_limit{60'000};  // for the new version to start after a restart
  // When not 0: before the swap, the new version is started on a data folder of its own and
  // must serve its page within this (an installation that no watcher follows: on quit).
  std::chrono::milliseconds trial_start_limit{0};
  // Test-only: called as each step of the installation begins.
  std::function<void(std::string_view step)> on_step{};
};

// `executable` is the path, inside the bundle, that must be an executable file afterwards;
// run with "--version" it must print `version` and exit 0 before the old bundle is given up.
// Entries that are absolute, hold "..", lead through or out of a link, or are devices, FIFOs
// or sockets are refused before anything is replaced; on any failure the bundle is unchanged.
// One installation runs at a time in a process; another asked for meanwhile fails at once.
Result<> install_package(std::string_view package, const std::filesystem::path& bundle,
                         const std::filesystem::path& executable, std::string_view version,
                         const InstallLimits& limits = {});

// Whether `exe` run with "--version" prints `version` and exits 0 within `limit`; the error
// names it as `who` ("the new version").
Result<> answers_version(const std::filesystem::path& exe, std::string_view version, std::chrono::milliseconds limit,
                         std::string_view who);

// At start: removes what an installation cut short left beside the bundle (a half-extracted
// new bundle, or the old one after the swap). Leftovers of a running installation stay.
void remove_install_leftovers(const std::filesystem::path& bundle);

}  // namespace zelvo
