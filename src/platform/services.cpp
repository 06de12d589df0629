// Operating-system services: the macOS and Linux back-ends.
#include "platform/services.hpp"

#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

#ifdef __APPLE__
#include <CoreGraphics/CoreGraphics.h>
#endif

#include "platform/x11_idle.hpp"
#include "util/json.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace zelvo {

namespace {

using namespace std::chrono_literals;

// A system tool that answers at once; one that hangs must not hold a blocking job forever.
constexpr auto kToolLimit = 10s;
// osascript may wait for the user to allow the control of the browser.
constexpr auto kScriptLimit = 10min;
// xdg-settings is a long shell script (seconds on a busy machine), and the start-up waits for
// the browsers before it starts the assistant: past this there is no default.
constexpr auto kDefaultBrowserLimit = 2s;

// The programs in these services are all described through this. Each argument stays its own list
// element, so a link or a whole script needs no quoting, and the child gets the current
// environment.
ChildSpec tool(std::string program, std::vector<std::string> args) {
  return ChildSpec{.program = std::move(program), .args = std::move(args), .env = current_environment()};
}

// The error_code overload does not throw on a folder that cannot be searched; such a path counts
// as absent.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The handler of the first LSHandlers entry for the scheme, when that entry names one.
std::optional<std::string> role_handler(const json& handlers, std::string_view scheme) {
  for (const json& entry : handlers) {
    if (!entry.is_object()) continue;
    auto s = entry.find("LSHandlerURLScheme");
    if (s == entry.end() || !s->is_string() || !equals_ignoring_ascii_case(s->get_ref<const std::string&>(), scheme))
      continue;
    auto role = entry.find("LSHandlerRoleAll");
    if (role == entry.end() || !role->is_string()) return std::nullopt;
    // default_browser compares the result with ==, so the case is levelled here, and a bundle_id
    // in BROWSERS has to be lower case to match.
    return lower_ascii(role->get_ref<const std::string&>());
  }
  return std::nullopt;
}

// The program on PATH by that name, as execvp would find it.
std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    auto colon = rest.find(':');
    // With no colon left, npos as the length takes the whole remainder. "/usr/bin:/bin" gives
    // "/usr/bin" on the first pass and "/bin" on the second, after which the loop ends.
    std::string_view folder = rest.substr(0, colon);
    // An empty element, such as the middle one of "/usr/bin::/bin", stands for the current folder.
    std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
    std::error_code ec;
    // Folders carry execute permission too, so access alone would accept a folder of that name.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

// The result points into BROWSERS, so the caller must not free it; null means no entry has this
// id.
const BrowserInfo* find_browser(std::string_view id) {
  for (const BrowserInfo& b : BROWSERS)
    if (b.id == id) return &b;
  return nullptr;
}

bool is_web_link(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// Only this choice and the CoreGraphics call depend on the platform; both classes are compiled
// everywhere.
std::shared_ptr<Services> platform_services() {
#ifdef __APPLE__
  return std::make_shared<MacServices>();
#else
  return std::make_shared<LinuxServices>();
#endif
}

// --- macOS ---

std::string extensions_page_script(const BrowserInfo& browser) {
  // Doubled braces are fmt's escape for a single one, so the script reads {URL:"..."}. The name
  // and the page are put between AppleScript quotes as they are, so neither may contain a double
  // quote or a backslash.
  return fmt::format(
      "tell application \"{}\"\n"
      "  activate\n"
      "  if (count of windows) is 0 then make new window\n"
      "  tell front window to make new tab with properties {{URL:\"{}\"}}\n"
      "end tell",
      browser.app, browser.page);
}

// A home given in setup_ wins over the environment. A HOME that is not UTF-8 counts as missing,
// since the path goes on into text arguments.
std::optional<std::filesystem::path> MacServices::home() const {
  if (setup_.home) return setup_.home;
  const char* home = std::getenv("HOME");
  if (!home || !is_valid_utf8(home)) return std::nullopt;
  return std::filesystem::path(home);
}

Result<> MacServices::open_link(std::string_view url) { return spawn_detached(tool(setup_.open, {std::string(url)})); }

// Looks in the shared applications folder first, then in the user's own; without a home folder
// only the first counts.
bool MacServices::browser_installed(const BrowserInfo& browser) {
  std::string bundle = fmt::format("{}.app", browser.app);
  if (path_exists(setup_.applications / bundle)) return true;
  auto h = home();
  return h && path_exists(*h / "Applications" / bundle);
}

// Has plutil print the LaunchServices preferences as JSON ("-o -" means standard output) and
// searches that. Each failure on the way, from a missing home to output that does not parse, ends
// as "no default known".
std::optional<std::string> MacServices::default_browser_bundle_id() {
  auto h = home();
  if (!h) return std::nullopt;
  auto plist = h->string() + "/Library/Preferences/com.apple.LaunchServices/com.apple.launchservices.secure.plist";
  // Its exit status says nothing more than its output does.
  auto run = run_captured_blocking(tool(setup_.plutil, {"-convert", "json", "-o", "-", plist}), kToolLimit);
  if (!run) return std::nullopt;
  auto value = parse_json(run->out);
  if (!value || !value->is_object()) return std::nullopt;
  auto handlers = value->find("LSHandlers");
  if (handlers == value->end() || !handlers->is_array()) return std::nullopt;
  // The https handler decides; http is asked only when https names none.
  for (std::string_view scheme : {"https", "http"})
    if (auto found = role_handler(*handlers, scheme)) return found;
  return std::nullopt;
}

// Null means either that the default could not be found out or that it is a browser BROWSERS does
// not list.
const BrowserInfo* MacServices::default_browser() {
  auto bundle = default_browser_bundle_id();
  if (!bundle) return nullptr;
  for (const BrowserInfo& b : BROWSERS)
    if (b.bundle_id == *bundle) return &b;
  return nullptr;
}

Result<> MacServices::open_extensions_page(const BrowserInfo& browser) {
  auto run = run_captured_blocking(tool(setup_.osascript, {"-e", extensions_page_script(browser)}), kScriptLimit);
  // Without a finished run there is no status or error output to judge, so the runner's own
  // message is returned and the browser is not brought up.
  if (!run) return failure(run.error().message());
  if (run->status.success()) return {};
  // Refused (the user did not let us control the browser): bring the browser up at least.
  (void)run_captured_blocking(tool(setup_.open, {"-a", std::string(browser.app)}), kToolLimit);
  // Nothing here touches the clipboard: the address must have been put there for this text to be
  // true.
  return failure(fmt::format(
      "Couldn't open {} automatically ({}). The address is on your clipboard: paste it into {}'s address bar.",
      browser.page, trim_space(run->err), browser.app));
}

void MacServices::open_privacy_pane(std::string_view anchor) {
  (void)spawn_detached(tool(setup_.open, {fmt::format("x-apple.systempreferences:com.apple.preference.security?{}", anchor)}));
}

// Counts from the last input event of any type in the hardware's event state, so keyboard and
// mouse both reset it.
std::optional<double> MacServices::idle_seconds() {
#ifdef __APPLE__
  return CGEventSourceSecondsSinceLastEventType(kCGEventSourceStateHIDSystemState, kCGAnyInputEventType);
#else
  return std::nullopt;
#endif
}

// --- Linux ---

std::vector<std::string_view> LinuxServices::commands(const BrowserInfo& browser) {
  if (browser.id == "chrome") return {"google-chrome", "google-chrome-stable"};
  if (browser.id == "brave") return {"brave-browser", "brave"};
  if (browser.id == "edge") return {"microsoft-edge", "microsoft-edge-stable"};
  if (browser.id == "vivaldi") return {"vivaldi", "vivaldi-stable"};
  if (browser.id == "chromium") return {"chromium", "chromium-browser"};
  return {};  // arc has no Linux build
}

Result<> LinuxServices::open_link(std::string_view url) { return spawn_detached(tool("xdg-open", {std::string(url)})); }

bool LinuxServices::browser_installed(const BrowserInfo& browser) {
  for (auto command : commands(browser))
    if (find_on_path(command)) return true;
  return false;
}

const BrowserInfo* LinuxServices::default_browser() {
  auto run = run_captured_blocking(tool("xdg-settings", {"get", "default-web-browser"}), kDefaultBrowserLimit);
  if (!run || !run->status.success()) return nullptr;
  // A desktop file name such as "chromium.desktop", named after the command it starts.
  std::string name = trim_space(run->out);
  if (!name.ends_with(".desktop")) return nullptr;
  // Cuts the 8 characters of the suffix: "google-chrome.desktop" becomes "google-chrome", which
  // the loop below finds among the commands for chrome.
  name.resize(name.size() - std::string_view(".desktop").size());
  for (const BrowserInfo& b : BROWSERS)
    for (auto command : commands(b))
      if (command == name) return &b;
  return nullptr;
}

// Only the first command present is tried; if it fails to start, that error is returned and the
// remaining names are not attempted.
Result<> LinuxServices::open_extensions_page(const BrowserInfo& browser) {
  for (auto command : commands(browser)) {
    auto program = find_on_path(command);
    if (!program) continue;
    auto started = spawn_detached(tool(program->string(), {std::string(browser.page)}));
    if (!started) return failure(fmt::format("Couldn't start {}: {}", browser.app, started.error().message()));
    return {};
  }
  return failure(fmt::format("{} is not installed", browser.app));
}

// A display set on the object wins over DISPLAY. An unset or empty variable gives no answer,
// without trying to reach an X server.
std::optional<double> LinuxServices::idle_seconds() {
  std::optional<std::string> display = display_;
  if (!display) {
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) return std::nullopt;
    display = env;
  }
  return x11_idle_seconds(*display);
}

}  // namespace zelvo
