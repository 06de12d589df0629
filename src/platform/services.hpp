// Operating-system services that the core asks for: links, the user's browsers, privacy
// panes and input idle time. Two back-ends, both built and tested everywhere: macOS (the
// product's system tools) and Linux (what a Linux desktop offers for the same operations).
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zelvo {

// One supported browser.
struct BrowserInfo {
  std::string_view id;         // key in the "extension" event and the "open-extensions" command
  std::string_view app;        // the application's name; its bundle is app + ".app"
  std::string_view page;       // its extensions page
  std::string_view bundle_id;  // as LaunchServices records it, lower case
};

// In order of preference when the default browser is none of them.
inline constexpr std::array<BrowserInfo, 6> BROWSERS{{
    {"chrome", "Google Chrome", "chrome://extensions", "com.google.chrome"},
    {"brave", "Brave Browser", "brave://extensions", "com.brave.browser"},
    {"edge", "Microsoft Edge", "edge://extensions", "com.microsoft.edgemac"},
    {"arc", "Arc", "arc://extensions", "company.thebrowser.browser"},
    {"vivaldi", "Vivaldi", "vivaldi://extensions", "com.vivaldi.vivaldi"},
    {"chromium", "Chromium", "chrome://extensions", "org.chromium.chromium"},
}};

// The row with exactly this id, or null.
const BrowserInfo* find_browser(std::string_view id);

// Only these links are handed to the system: "http://" or "https://", exact bytes.
bool is_web_link(std::string_view url);

class Services {
 public:
  virtual ~Services() = default;

  // Starts the system's opener with the address as its one argument, without waiting.
  virtual Result<> open_link(std::string_view url) = 0;
  // Whether the browser's application is installed.
  virtual bool browser_installed(const BrowserInfo& browser) = 0;
  // The row of the user's default web browser, or null when it is none of ours or unknown.
  virtual const BrowserInfo* default_browser() = 0;
  // Blocking: opens the browser's extensions page. The error's message is the user's text.
  virtual Result<> open_extensions_page(const BrowserInfo& browser) = 0;
  // Opens a privacy pane of the system settings by its anchor, without waiting; a failure is
  // not reported.
  virtual void open_privacy_pane(std::string_view anchor) = 0;
  // Seconds since the user last used the keyboard or the mouse; none when it can't be known.
  virtual std::optional<double> idle_seconds() = 0;
};

// The macOS back-end: osascript, open and plutil found on the search path, the application
// folders and the LaunchServices preferences of the home folder.
class MacServices : public Services {
 public:
  struct Setup {
    std::string osascript = "osascript";
    std::string open = "open";
    std::string plutil = "plutil";
    std::filesystem::path applications = "/Applications";
    std::optional<std::filesystem::path> home;  // none: $HOME when asked
  };
  MacServices() = default;
  explicit MacServices(Setup setup) : setup_(std::move(setup)) {}

  Result<> open_link(std::string_view url) override;
  bool browser_installed(const BrowserInfo& browser) override;
  const BrowserInfo* default_browser() override;
  Result<> open_extensions_page(const BrowserInfo& browser) override;
  void open_privacy_pane(std::string_view anchor) override;
  std::optional<double> idle_seconds() override;

  // The lower-cased bundle id that handles https (else http) links, or none.
  std::optional<std::string> default_browser_bundle_id();

 private:
  std::optional<std::filesystem::path> home() const;

  Setup setup_;
};

// The five-line AppleScript that opens the page in a new tab of the browser.
std::string extensions_page_script(const BrowserInfo& browser);

// The Linux back-end: xdg-open, browsers by their commands on PATH, xdg-settings for the
// default, the XScreenSaver extension for idle time. Linux has no privacy panes.
class LinuxServices : public Services {
 public:
  // `display`: the X display for idle time; none: $DISPLAY when asked.
  explicit LinuxServices(std::optional<std::string> display = std::nullopt) : display_(std::move(display)) {}

  Result<> open_link(std::string_view url) override;
  bool browser_installed(const BrowserInfo& browser) override;
  const BrowserInfo* default_browser() override;
  Result<> open_extensions_page(const BrowserInfo& browser) override;
  void open_privacy_pane(std::string_view) override {}
  std::optional<double> idle_seconds() override;

  // The commands that start the browser, in the order they are tried.
  static std::vector<std::string_view> commands(const BrowserInfo& browser);

 private:
  std::optional<std::string> display_;
};

// The back-end of the platform the program runs on.
std::shared_ptr<Services> platform_services();

}  // namespace zelvo
