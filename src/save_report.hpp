// The pages' side of a state file's save: a change they see is announced only once it is saved.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace zelvo {

class Hub;

// True when the write held the change. Otherwise the failure is logged (log_failed_save) and the
// pages get an "error" event naming the file, then `outcome`: what the failure means for them.
bool saved_or_reported(Hub& hub, const std::filesystem::path& path, const Result<>& written, std::string_view outcome);

}  // namespace zelvo
