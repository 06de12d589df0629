// Whole-file reading and crash-safe writing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zelvo {

Result<std::string> read_file(const std::filesystem::path& path);
// For folders others write into: only a regular file (a FIFO never blocks the read) of at
// most max_bytes is read; anything else fails.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes through a temporary file in the same folder, fsync and rename, so a crash leaves
// either the old content or the new one, never half of it. The folder must exist.
Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Creates the folder and its missing parents; an existing folder is fine.
Result<> create_folders(const std::filesystem::path& path);

}  // namespace zelvo
