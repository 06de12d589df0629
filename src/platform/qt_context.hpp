// The application context: identity, icons and update settings, built once at start.
#pragma once

#include <string>
#include <vector>

#include <QImage>

#include "util/error.hpp"

namespace zelvo {

struct AppContext {
  std::string name;
  std::string identifier;
  std::string version;
  std::string update_endpoint;  // the stable channel's manifest address
  std::string update_pubkey;    // Base64 of the minisign public-key file
  std::vector<QImage> icons;    // the bundle icons, in order
  QImage window_icon;           // for windows that set no icon of their own
};

// Reads the generated identity and the icons compiled into the executable. Fails when a
// build setting is malformed or an icon is missing; safe to call off the main thread.
Result<AppContext> build_app_context();

}  // namespace zelvo
