// Installing a package (a tar.gz of the bundle's content) in two steps. Staging extracts it
// beside the bundle, checks it and syncs it, leaving the bundle untouched; once the staged
// version has proven itself, the two folders trade places and the old one goes. Where the
// file system can exchange folders in one step, a kill at any moment leaves a whole bundle,
// old or new, at its path.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "util/error.hpp"

namespace zelvo {

struct InstallLimits {
  std::uint64_t max_extracted_bytes = 4ull << 30;  // what a compressed package may expand to
  std::chrono::milliseconds start_limit{30'000};   // for the new executable to report its version
  std::chrono::milliseconds first_start_limit{60'000};  // the watch of the staged version's first start
  // Test-only: called as each step of the installation begins.
  std::function<void(std::string_view step)> on_step{};
};

// Extracts the package into ".<bundle name>.new-<pid>" beside the bundle and returns that
// path. `executable` is the path, inside the bundle, that must be an executable file in the
// copy; run with "--version" it must print `version` and exit 0. Entries that are absolute,
// hold "..", lead through or out of a link, or are devices, FIFOs or sockets are refused. On
// any failure nothing is left beside the bundle. One staging runs at a time in a process.
Result<std::filesystem::path> stage_package(std::string_view package, const std::filesystem::path& bundle,
                                            const std::filesystem::path& executable, std::string_view version,
                                            const InstallLimits& limits = {});

// The staged copy and the bundle trade places, and the old version goes.
Result<> trade_places(const std::filesystem::path& bundle, const std::filesystem::path& staged,
                      const InstallLimits& limits = {});

// Removes a staged copy (or an old bundle) and syncs the folder that held it.
void remove_staged(const std::filesystem::path& copy);

// Whether `path` is a name stage_package gives beside `bundle`: only those are ever traded or
// removed on a record's word.
bool is_staged_name(const std::filesystem::path& bundle, const std::filesystem::path& path);

// Whether `exe` run with "--version" prints `version` and exits 0 within `limit`; the error
// names it as `who` ("the new version").
Result<> answers_version(const std::filesystem::path& exe, std::string_view version, std::chrono::milliseconds limit,
                         std::string_view who);

// At start: removes what an installation cut short left beside the bundle (a staged copy, or
// the old bundle after a trade), except `kept`, the copy a pending update names. Leftovers
// of another running process stay.
void remove_install_leftovers(const std::filesystem::path& bundle,
                              const std::optional<std::filesystem::path>& kept = std::nullopt);

}  // namespace zelvo
