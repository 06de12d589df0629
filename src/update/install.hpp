// Installing a package (a tar.gz of the bundle's content): extract beside the bundle, check
// the result, swap the two folders by rename with a rollback, then remove the old one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace zelvo {

struct InstallLimits {
  std::uint64_t max_extracted_bytes = 4ull << 30;  // what a compressed package may expand to
};

// `executable` is the path, inside the bundle, that must be an executable file afterwards.
// Entries that are absolute, hold "..", lead through or out of a link, or are devices, FIFOs
// or sockets are refused before anything is replaced; on any failure the bundle is unchanged.
Result<> install_package(std::string_view package, const std::filesystem::path& bundle,
                         const std::filesystem::path& executable, const InstallLimits& limits = {});

}  // namespace zelvo
