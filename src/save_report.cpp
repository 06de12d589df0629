// The pages' side of a state file's save.
#include "save_report.hpp"

#include <fmt/format.h>

#include "hub.hpp"
#include "util/files.hpp"

namespace zelvo {

// Turns the result of a state file's write into one bool for the caller. A failure goes to the log
// first, then to the pages as one event built from the same path and error.
std::string save_failure_text(const std::filesystem::path& path, const Error& error) {
  return fmt::format("Zelvo couldn't save {}: {}", path.string(), error.message());
}

bool saved_or_reported(Hub& hub, const std::filesystem::path& path, const Result<>& written, std::string_view outcome) {
  if (written) return true;
  log_failed_save(path, written.error());
  hub.publish({{"type", "error"},
               {"message", fmt::format("{}. {}", save_failure_text(path, written.error()), outcome)}});
  return false;
}

}  // namespace zelvo
