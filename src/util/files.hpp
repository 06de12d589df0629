// Whole-file reading, crash-safe writing and the saving of state files.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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

// Saves a state file off the caller's thread, on a small pool of the saves' own: through
// write_file_atomic (after create_folders of its folder), one write at a time per file; a save
// that comes while one is written replaces any that still waits, so the last one wins, and
// every save it replaced is told that write's result. An exception while the bytes are made or
// written is that write's failure. `then` runs on the saves' thread with the result of the
// write that carried these bytes (or later ones), in the order the saves were asked for; without
// one, a failure is logged by log_failed_save.
using SaveDone = std::function<void(const Result<>&)>;
void save_state_file(std::filesystem::path path, std::string bytes, SaveDone then = {});
// The same for a caller that reports the failure itself (not logged): resumes, on the
// caller's executor, with the result of the write that carried these bytes or later ones.
// A change the pages see is announced only once this says it is saved.
boost::asio::awaitable<Result<>> save_state_file_reported(std::filesystem::path path, std::string bytes);
// The same two for a file of shared state that several callers change and save: `render` makes
// the bytes on the saves' thread as the write begins, so whatever order the callers' saves
// come in, the last write holds every change made before it was asked for. `render` runs on
// the saves' thread and must not wait.
using StateText = std::function<std::string()>;
void save_state_file(std::filesystem::path path, StateText render, SaveDone then = {});
boost::asio::awaitable<Result<>> save_state_file_reported(std::filesystem::path path, StateText render);
// "can't save <path>: <reason>", the one log line of a failed save.
void log_failed_save(const std::filesystem::path& path, const Error& error);
// Waits until every save asked for so far is on the disk, at most `limit`: before the process
// ends, so the last change is not lost.
void flush_state_files(std::chrono::milliseconds limit);

// Creates the folder and its missing parents, each one made private to its owner (0700)
// whatever the umask; an existing folder is fine and left as it is.
Result<> create_folders(const std::filesystem::path& path);

// Closes a folder that other users may read, enter or write to them. The result is the
// folder's mode before, when it had to be changed.
Result<std::optional<unsigned>> make_folder_private(const std::filesystem::path& path);

}  // namespace zelvo
