// Linux per-application folders.
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "identity.hpp"
#include "platform/shell.hpp"

namespace zelvo {

std::optional<std::filesystem::path> linux_home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  // The password database answers when HOME is unset or empty. Its record may be overwritten by a
  // later lookup, so the path is copied out at once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> linux_app_data_dir() {
  // A relative value such as "data" is ignored and the home default applies.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/')
    return std::filesystem::path(xdg) / APP_IDENTIFIER;
  auto home = linux_home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / APP_IDENTIFIER;
}

}  // namespace zelvo
