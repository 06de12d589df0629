// The application bundle and the restart.
#include "update/bundle.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "identity.hpp"
#include "update/watcher.hpp"
#include "util/log.hpp"

namespace zelvo {

namespace {

// Finds the .app folder that holds the running executable, decides whether it can be updated in
// place, and carries a restart request from where it is made to where it is acted on. The update
// checks run in a chain: executable path, enclosing bundle, write access to the bundle, then to
// its parent, and the first failure gives the reason. The restart half shares a flag and a watch,
// so request_restart must come before restart_if_requested for anything to start.
std::optional<std::filesystem::path> query_executable() {
#if defined(__APPLE__)
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return std::nullopt;
  return std::filesystem::path(buf);
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path without an error and adds no terminator, so a completely filled
  // buffer counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
#endif
}

bool has_app_extension(const std::filesystem::path& p) {
  const std::string name = p.filename().string();
  auto dot = name.rfind('.');
  // A folder named just ".app" has its dot at 0 and does not count; the match is case-sensitive.
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app";
}

Result<> writable(const std::filesystem::path& p) {
  const std::string& s = p.native();
  // c_str() would end at the NUL, and access would then test a different, shorter path.
  if (s.find('\0') != std::string::npos) return failure("the path holds a NUL byte");
  if (::access(s.c_str(), W_OK) != 0) return errno_failure();
  return {};
}

std::atomic<bool> restart_requested{false};
StartWatch restart_watch;  // written before restart_requested is set, read after

}  // namespace

std::optional<std::filesystem::path> running_executable() { return query_executable(); }

// Walks upwards and returns the innermost match: /Applications/Zelvo.app/Contents/MacOS/zelvo
// gives /Applications/Zelvo.app.
std::optional<std::filesystem::path> find_bundle(const std::filesystem::path& executable) {
  for (auto p = executable; !p.empty(); p = p.parent_path()) {
    if (has_app_extension(p)) return p;
    // The root is its own parent, so without this the loop would never end; a relative path runs
    // out to empty instead.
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
  // A relative "Zelvo.app" has an empty parent path.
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

void request_restart(StartWatch watch) {
  restart_watch = std::move(watch);
  // Set last: a thread that sees true also sees the finished watch.
  restart_requested = true;
}

void restart_if_requested() {
  if (!restart_requested) return;
  start_staged(restart_watch, take_pending_lock());
}

}  // namespace zelvo
