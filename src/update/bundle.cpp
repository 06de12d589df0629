// The application bundle and the restart.
#include "update/bundle.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "identity.hpp"
#include "update/watcher.hpp"
#include "util/log.hpp"

extern char** environ;

namespace zelvo {

namespace {

std::optional<std::filesystem::path> query_executable() {
#if defined(__APPLE__)
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return std::nullopt;
  return std::filesystem::path(buf);
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
#endif
}

bool has_app_extension(const std::filesystem::path& p) {
  const std::string name = p.filename().string();
  auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app";
}

Result<> writable(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (s.find('\0') != std::string::npos) return failure("the path holds a NUL byte");
  if (::access(s.c_str(), W_OK) != 0) return errno_failure();
  return {};
}

std::atomic<bool> restart_requested{false};
std::optional<StartWatch> restart_watch;  // written before restart_requested is set, read after

}  // namespace

const std::optional<std::filesystem::path>& running_executable() {
  static const std::optional<std::filesystem::path> path = query_executable();
  return path;
}

std::optional<std::filesystem::path> find_bundle(const std::filesystem::path& executable) {
  for (auto p = executable; !p.empty(); p = p.parent_path()) {
    if (has_app_extension(p)) return p;
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

Result<> check_self_update_at(const std::filesystem::path& executable) {
  auto bundle = find_bundle(executable);
  if (!bundle)
    return failure(fmt::format("this copy runs from {}, which is not inside an installed application folder (one whose "
                               "name ends in .app): install Zelvo, start the installed copy and update from there",
                               executable.parent_path().string()));
  if (auto ok = writable(*bundle); !ok)
    return failure(std::move(ok.error()).context(fmt::format("you can't write the application folder {}", bundle->string())));
  auto parent = bundle->parent_path();
  if (parent.empty() || parent == *bundle)
    return failure(fmt::format("the application folder {} has no folder around it", bundle->string()));
  if (auto ok = writable(parent); !ok)
    return failure(std::move(ok.error()).context(fmt::format("you can't write the folder {} that holds the application", parent.string())));
  return {};
}

Result<> check_self_update() {
  const auto& exe = running_executable();
  if (!exe) return failure("can't tell where the application is installed");
  return check_self_update_at(*exe);
}

bool can_self_update_at(const std::filesystem::path& executable) { return check_self_update_at(executable).has_value(); }

bool can_self_update() { return check_self_update().has_value(); }

bool answer_version_query(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return false;
  std::string line = std::string(APP_VERSION) + "\n";
  [[maybe_unused]] auto written = ::write(STDOUT_FILENO, line.data(), line.size());
  return true;
}

void request_restart(std::optional<StartWatch> watch) {
  restart_watch = std::move(watch);
  restart_requested = true;
}

void restart_if_requested() {
  if (!restart_requested) return;
  const auto& exe = running_executable();
  if (!exe) std::_Exit(1);
  std::string path = exe->string();
  char* argv[] = {path.data(), nullptr};
  // Our own descriptors are close-on-exec already; this also covers any a library opened
  // without the flag, so the new process holds none of the old one's connections.
#if defined(CLOSE_RANGE_CLOEXEC)
  ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
#endif
  if (restart_watch) {
    // Left behind so that a new version that never starts properly is replaced by this one.
    // Its pipe is the one descriptor the new version is meant to inherit.
    if (auto fd = leave_start_watcher(*restart_watch); !fd) {
      log_line(fmt::format("update: {}; the new version starts unwatched", fd.error().detail()));
    } else {
      ::fcntl(fd->get(), F_SETFD, 0);
      ::setenv(kStartWatchVariable, std::to_string(fd->release()).c_str(), 1);
    }
  }
  ::execve(path.c_str(), argv, environ);
  log_line(std::string("update: can't start the new version: ") + std::strerror(errno));
  std::_Exit(1);
}

}  // namespace zelvo
