// Temporary folders of a unit-test binary: each is removed when the binary exits, also after
// a failed test (each test runs in a process of its own under ctest), or, as a TempFolder, when
// it goes out of scope.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo::testing {

// A new folder named by the prefix and six random characters, in the temporary folder (or
// where an absolute prefix says).
inline std::filesystem::path make_temp_folder(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  return ::mkdtemp(pattern.data());
}

inline std::filesystem::path temp_folder(const char* prefix = "zelvo-unit-") {
  static struct Made {
    std::mutex mutex;
    std::vector<std::filesystem::path> folders;
    ~Made() {
      std::error_code ignored;
      for (const auto& folder : folders) std::filesystem::remove_all(folder, ignored);
    }
  } made;
  std::filesystem::path folder = make_temp_folder(prefix);
  std::lock_guard lock(made.mutex);
  made.folders.push_back(folder);
  return folder;
}

struct TempFolder {
  std::filesystem::path path;
  explicit TempFolder(const char* prefix = "zelvo-unit-") : path(make_temp_folder(prefix)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::all, ignored);  // a test may have closed it
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace zelvo::testing
