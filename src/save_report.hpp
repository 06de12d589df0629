// The pages' side of a state file's save: a change they see is announced only once it is saved.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zelvo {

class Hub;

// "Zelvo couldn't save <path>: <reason>", the pages' words for a save that failed.
std::string save_failure_text(const std::filesystem::path& path, const Error& error);

// True when the write held the change. Otherwise the failure is logged (log_failed_save) and the
// pages get an "error" event naming the file, then `outcome`: what the failure means for them.
bool saved_or_reported(Hub& hub, const std::filesystem::path& path, const Result<>& written, std::string_view outcome);

}  // namespace zelvo
