// Installing a package (a tar.gz of the bundle's content): extract beside the bundle, check
// the result and that its executable starts, sync it to the disk, swap the two folders in one
// step, then remove the old one or keep it until the new version has started. Where the file
// system can swap folders in one step, a kill or a power cut at any moment leaves a whole
// bundle, old or new, at its path.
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
  std::chrono::milliseconds confirm_limit{60'000}; // for the restarted new version to say it has started
  // Test-only: called as each step of the installation begins.
  std::function<void(std::string_view step)> on_step{};
};

// `executable` is the path, inside the bundle, that must be an executable file afterwards;
// run with "--version" it must print `version` and exit 0 before the old bundle is given up.
// Entries that are absolute, hold "..", lead through or out of a link, or are devices, FIFOs
// or sockets are refused before anything is replaced; on any failure the bundle is unchanged.
// One installation runs at a time in a process; another asked for meanwhile fails at once.
// With Previous::keep the replaced bundle stays beside the new one and its path is the
// result; otherwise it is removed and the result is empty.
enum class Previous { remove, keep };
Result<std::filesystem::path> install_package(std::string_view package, const std::filesystem::path& bundle,
                                              const std::filesystem::path& executable, std::string_view version,
                                              const InstallLimits& limits = {}, Previous previous = Previous::remove);

// Puts a kept previous bundle back at the bundle's path and removes the one it replaces.
Result<> put_previous_back(const std::filesystem::path& bundle, const std::filesystem::path& previous);
// Removes a kept previous bundle once the new version has started.
void remove_previous(const std::filesystem::path& previous);

// At start: removes what an installation cut short left beside the bundle (a half-extracted
// new bundle, or the old one after the swap). Leftovers of a running installation stay, and
// so does this process's old bundle with `keep_own` (a watcher of its start may restore it).
void remove_install_leftovers(const std::filesystem::path& bundle, bool keep_own = false);

}  // namespace zelvo
