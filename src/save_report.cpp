// The pages' side of a state file's save.
#include "save_report.hpp"

#include <fmt/format.h>

#include "hub.hpp"
#include "util/files.hpp"

namespace zelvo {

bool saved_or_reported(Hub& hub, const std::filesystem::path& path, const Result<>& written, std::string_view outcome) {
  if (written) return true;
  log_failed_save(path, written.error());
  hub.publish({{"type", "error"},
               {"message", fmt::format("Zelvo couldn't save {}: {}. {}", path.string(), written.error().message(), outcome)}});
  return false;
}

}  // namespace zelvo
