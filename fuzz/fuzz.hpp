// Shared by the fuzz targets: a failed property stops the run like a crash does, so libFuzzer
// keeps the input.
#pragma once

#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

// Through the sanitizers' report descriptor: it survives -close_fd_mask, which keeps the
// application's log lines out of a run's log.
#define FUZZ_CHECK(cond)                                                                       \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      char fuzz_what_[512];                                                                    \
      std::snprintf(fuzz_what_, sizeof fuzz_what_, "property failed: %s (%s:%d)", #cond, __FILE__, \
                    __LINE__);                                                                 \
      __sanitizer_report_error_summary(fuzz_what_);                                            \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

inline std::string_view fuzz_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Runs what is ready until nothing is: with a caller-driven runtime, all work is then done
// except what waits for a timer or for outside input.
inline void settle(boost::asio::io_context& io) {
  while (io.poll() > 0) {
  }
}

// A fresh folder for this process's files, in memory where the system offers it.
inline std::filesystem::path scratch_folder(std::string_view name) {
  std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  auto dir = base / ("zelvo-fuzz-" + std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}
