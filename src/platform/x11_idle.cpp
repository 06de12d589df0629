// Input idle time from the X server's screen-saver extension.
#include "platform/x11_idle.hpp"

#ifndef __APPLE__
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#endif

namespace zelvo {

std::optional<double> x11_idle_seconds(const std::string& display) {
#ifdef __APPLE__
  return std::nullopt;
#else
  // A connection of its own per question: asked rarely, from any thread.
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  std::optional<double> seconds;
  int event_base = 0, error_base = 0;
  if (XScreenSaverQueryExtension(d, &event_base, &error_base)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(d, DefaultRootWindow(d), info)) seconds = info->idle / 1000.0;
      XFree(info);
    }
  }
  XCloseDisplay(d);
  return seconds;
#endif
}

}  // namespace zelvo
