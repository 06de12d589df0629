// The application bundle and the restart.
#include "update/bundle.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "identity.hpp"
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

bool writable(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (s.find('\0') != std::string::npos) return false;
  return ::access(s.c_str(), W_OK) == 0;
}

std::atomic<bool> restart_requested{false};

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

bool can_self_update_at(const std::filesystem::path& executable) {
  auto bundle = find_bundle(executable);
  if (!bundle || !writable(*bundle)) return false;
  auto parent = bundle->parent_path();
  return !parent.empty() && parent != *bundle && writable(parent);
}

bool can_self_update() {
  const auto& exe = running_executable();
  return exe && can_self_update_at(*exe);
}

bool answer_version_query(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return false;
  std::string line = std::string(APP_VERSION) + "\n";
  [[maybe_unused]] auto written = ::write(STDOUT_FILENO, line.data(), line.size());
  return true;
}

void request_restart() { restart_requested = true; }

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
  ::execve(path.c_str(), argv, environ);
  log_line(std::string("update: can't start the new version: ") + std::strerror(errno));
  std::_Exit(1);
}

}  // namespace zelvo
