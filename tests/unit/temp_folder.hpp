// Temporary folders of a unit-test binary: each is removed when the binary exits, also after
// a failed test (each test runs in a process of its own under ctest).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo::testing {

inline std::filesystem::path temp_folder(const char* prefix = "zelvo-unit-") {
  static struct Made {
    std::mutex mutex;
    std::vector<std::filesystem::path> folders;
    ~Made() {
      std::error_code ignored;
      for (const auto& folder : folders) std::filesystem::remove_all(folder, ignored);
    }
  } made;
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  std::filesystem::path folder = ::mkdtemp(pattern.data());
  std::lock_guard lock(made.mutex);
  made.folders.push_back(folder);
  return folder;
}

}  // namespace zelvo::testing
