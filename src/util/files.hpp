// Whole-file reading and crash-safe writing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zelvo {

Result<std::string> read_file(const std::filesystem::path& path);
// For folders others write into: only a regular file (a FIFO never blocks the read) of at
// most max_bytes is read; anything else fails.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes through a temporary file in the same folder, fsync and rename, so a crash leaves
// either the old content or the new one, never half of it. The folder must exist. The file
// is readable and writable by its owner only.
Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Creates the folder and its missing parents, each one made private to its owner (0700);
// an existing folder is fine and left as it is.
Result<> create_folders(const std::filesystem::path& path);

// Closes a folder that other users may read, enter or write to them. The result is the
// folder's mode before, when it had to be changed.
Result<std::optional<unsigned>> make_folder_private(const std::filesystem::path& path);

}  // namespace zelvo
