// The macOS back-end driven through stand-ins for osascript, open and plutil that record
// their arguments; the extension event and the privacy panes on top of it; X idle time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app.hpp"
#include "claude_fixture.hpp"
#include "platform/headless_shell.hpp"
#include "platform/services.hpp"
#include "desktop.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/runtime.hpp"

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using testing::temp_folder;
using Calls = std::vector<std::vector<std::string>>;

// A folder of stand-in tools. Each records every call in <name>.calls: its arguments ended
// by NUL, the call ended by \x01 (arguments may hold line feeds), then runs its body.
struct FakeTools {
  testing::TempFolder folder{"zelvo-tools-"};  // a tool started without waiting may still write there
  // Copied from folder, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path dir = folder.path;

  // The shell's printf repeats its format for each argument, so a call with "-a" and "Arc" is
  // recorded as -a NUL Arc NUL \x01. Without arguments it still prints one NUL, which calls()
  // reads as a single empty argument. The record is written before the body runs, so a body that
  // ends in "exit 1" leaves its call behind too.
  std::string make(const std::string& name, const std::string& body = "") {
    auto path = dir / name;
    auto record = (dir / (name + ".calls")).string();
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before it can be started.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" << record << "'\nprintf '\\001' >> '" << record
                        << "'\n"
                        << body << "\n";
    // A file made by a stream has no execute bit, and the back-end starts the tool by its path.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  // Reads the record back in the order the calls ended. A missing file means the tool never ran
  // and gives an empty list. A call still being written has no \x01 yet and is left out, so
  // await_calls can't return half a call.
  Calls calls(const std::string& name) const {
    auto text = read_file(dir / (name + ".calls"));
    Calls out;
    if (!text) return out;
    std::vector<std::string> call;
    std::string arg;
    for (char c : *text) {
      if (c == '\0') {
        // exchange hands over the text and leaves arg empty for the next argument; a plain move
        // would promise no such thing.
        call.push_back(std::exchange(arg, {}));
      } else if (c == '\x01') {
        out.push_back(std::exchange(call, {}));
      } else {
        arg += c;
      }
    }
    return out;
  }

  // For tools started without waiting.
  Calls await_calls(const std::string& name) const {
    // Looks every 10 ms, up to 500 times, so about five seconds at the longest. A tool that never
    // runs gives an empty list, and the caller's comparison then fails.
    for (int i = 0; i < 500 && calls(name).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return calls(name);
  }
};

// Everything lives under one temporary root, so no application or preference file of the machine
// running the test can influence the result. The paths are built from root in declaration order.
struct MacFixture {
  FakeTools tools;
  testing::TempFolder folder;
  fs::path root = folder.path;
  fs::path home = root / "home";
  fs::path applications = root / "Applications";

  // Writes the three scripts and points the back-end at them. The bodies decide what the tools
  // print and how they exit; "open" has none and so succeeds. The fixture has to outlive the
  // returned object, whose paths lead into its folders.
  MacServices services(const std::string& plutil_body = "", const std::string& osascript_body = "") {
    fs::create_directories(home);
    fs::create_directories(applications);
    return MacServices(MacServices::Setup{
        .osascript = tools.make("osascript", osascript_body),
        .open = tools.make("open"),
        .plutil = tools.make("plutil", plutil_body),
        .applications = applications,
        .home = home,
    });
  }

  // An installed application is just a folder with the suffix ".app". Parents are created as
  // needed, which matters for home/Applications: services() makes home alone.
  void install(const fs::path& folder, const std::string& app) { fs::create_directories(folder / (app + ".app")); }
};

// A plutil that prints this JSON.
std::string prints(const std::string& json_text) { return "cat <<'EOF'\n" + json_text + "\nEOF"; }

TEST(MacServices, OpensEachBrowsersPageWithTheFiveLineScript) {
  EXPECT_EQ(extensions_page_script(*find_browser("chrome")),
            "tell application \"Google Chrome\"\n"
            "  activate\n"
            "  if (count of windows) is 0 then make new window\n"
            "  tell front window to make new tab with properties {URL:\"chrome://extensions\"}\n"
            "end tell");
  // In the order of BROWSERS, since the loop below calls in that order and the records are
  // compared as a sequence. A browser added to the table needs its row here.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Google Chrome", "chrome://extensions"}, {"Brave Browser", "brave://extensions"},
      {"Microsoft Edge", "edge://extensions"},  {"Arc", "arc://extensions"},
      {"Vivaldi", "vivaldi://extensions"},      {"Chromium", "chrome://extensions"},
  };
  MacFixture f;
  auto services = f.services();
  for (const auto& b : BROWSERS) ASSERT_TRUE(services.open_extensions_page(b)) << b.id;
  Calls want;
  // The whole script is one argument after -e, line feeds included, which is why the records end
  // arguments by NUL and not by line.
  for (const auto& [app, page] : expected)
    want.push_back({"-e", "tell application \"" + app + "\"\n  activate\n  if (count of windows) is 0 then make new window\n"
                          "  tell front window to make new tab with properties {URL:\"" + page + "\"}\nend tell"});
  EXPECT_EQ(f.tools.calls("osascript"), want);
  EXPECT_TRUE(f.tools.calls("open").empty()) << "no fallback after a success";
}

TEST(MacServices, RefusedScriptBringsTheBrowserUpAndSaysWhy) {
  MacFixture f;
  // The reason comes with leading spaces and blank lines, and the message expected below has it
  // trimmed to the bare sentence.
  auto services = f.services("", "printf '  execution error: Not authorized to send Apple events (-1743)\\n\\n' >&2; exit 1");
  auto opened = services.open_extensions_page(*find_browser("brave"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "Couldn't open brave://extensions automatically (execution error: Not authorized to send Apple events "
            "(-1743)). The address is on your clipboard: paste it into Brave Browser's address bar.");
  // Read at once, without await_calls: the fallback has to have finished before
  // open_extensions_page returns.
  EXPECT_EQ(f.tools.calls("open"), (Calls{{"-a", "Brave Browser"}}));
}

// A tool that can't be started takes another way than one that runs and fails: the error is the
// system's text alone, without the page's address or the advice about the clipboard.
TEST(MacServices, MissingOsascriptGivesTheSystemsText) {
  MacServices::Setup setup;
  setup.osascript = "/nonexistent/osascript";
  MacServices services(setup);
  auto opened = services.open_extensions_page(*find_browser("chrome"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "No such file or directory");
}

TEST(MacServices, DefaultBrowserFromLaunchServices) {
  // bundle is the identifier expected from the preferences, nullopt if they name no handler. row
  // is the id of the matching entry in BROWSERS, or nullptr, which also covers a handler that is
  // known but not in the table.
  struct Case {
    const char* name;
    std::string plutil;
    std::optional<std::string> bundle;
    const char* row;
  };
  // Schemes are compared without regard to case and identifiers come back in lower case:
  // "com.Brave.Browser" gives "com.brave.browser". The second case pins the order of the search:
  // the first https entry settles https even when it has no handler, and the search then goes to
  // http.
  const std::vector<Case> cases{
      {"https in capitals, handler in capitals",
       prints(R"({"LSHandlers":[{"LSHandlerURLScheme":"mailto","LSHandlerRoleAll":"com.apple.mail"},
                                 {"LSHandlerURLScheme":"HTTPS","LSHandlerRoleAll":"com.Brave.Browser"}]})"),
       "com.brave.browser", "brave"},
      {"an https entry without a handler moves on to http, not to a later https entry",
       prints(R"({"LSHandlers":[{"LSHandlerURLScheme":"https"},
                                 {"LSHandlerURLScheme":"https","LSHandlerRoleAll":"com.vivaldi.vivaldi"},
                                 {"LSHandlerURLScheme":"http","LSHandlerRoleAll":"org.chromium.Chromium"}]})"),
       "org.chromium.chromium", "chromium"},
      {"Safari is none of ours",
       prints(R"({"LSHandlers":[{"LSHandlerURLScheme":"https","LSHandlerRoleAll":"com.apple.Safari"}]})"),
       "com.apple.safari", nullptr},
      {"non-string fields and other elements are passed over",
       prints(R"({"LSHandlers":[7,{"LSHandlerURLScheme":["https"]},{"LSHandlerURLScheme":"http","LSHandlerRoleAll":42}]})"),
       std::nullopt, nullptr},
      {"no LSHandlers array", prints(R"({"LSHandlers":{"LSHandlerURLScheme":"https"}})"), std::nullopt, nullptr},
      {"not JSON", "echo 'plutil: file does not exist'; exit 1", std::nullopt, nullptr},
  };
  // A new fixture for each case, so that the first plutil record belongs to this case and not to
  // an earlier one.
  for (const auto& c : cases) {
    MacFixture f;
    auto services = f.services(c.plutil);
    EXPECT_EQ(services.default_browser_bundle_id(), c.bundle) << c.name;
    const BrowserInfo* row = services.default_browser();
    // "none" takes the place of a null pointer on both sides, so a missing row is compared as text
    // and never dereferenced.
    EXPECT_EQ(row ? row->id : "none", c.row ? c.row : "none") << c.name;
    auto plist = f.home.string() + "/Library/Preferences/com.apple.LaunchServices/com.apple.launchservices.secure.plist";
    // Just the first record is compared, so the test leaves open how often plutil is run for the
    // two questions above.
    EXPECT_EQ(f.tools.calls("plutil")[0], (std::vector<std::string>{"-convert", "json", "-o", "-", plist})) << c.name;
  }
  // A plutil that can't be started counts as "unknown", not as an error.
  MacServices no_plutil(MacServices::Setup{.plutil = "/nonexistent/plutil", .home = "/tmp"});
  EXPECT_EQ(no_plutil.default_browser_bundle_id(), std::nullopt);
}

TEST(MacServices, InstalledInEitherApplicationsFolder) {
  MacFixture f;
  auto services = f.services();
  f.install(f.applications, "Brave Browser");
  f.install(f.home / "Applications", "Google Chrome");
  // The folder lists Arc.app, but nothing is behind the name, so it must not count as installed.
  fs::create_symlink(f.root / "elsewhere", f.applications / "Arc.app");  // a link to nothing
  // Filled in table order, which puts chrome first although Brave was installed before it.
  std::vector<std::string> installed;
  for (const auto& b : BROWSERS)
    if (services.browser_installed(b)) installed.emplace_back(b.id);
  EXPECT_EQ(installed, (std::vector<std::string>{"chrome", "brave"}));
}

// An AppState on the headless shell with the macOS back-end pointed at the fixture.
struct StateFixture {
  // Declared before state, which is built from it and from shell, so that both are still there
  // when state is destroyed.
  Runtime runtime{2};
  HeadlessShell shell;
  MacFixture mac;
  std::shared_ptr<AppState> state;

  // An empty extension_dir means a folder "Zelvo" under the fixture's root. The body may use mac
  // for this because all members are initialised before it runs.
  explicit StateFixture(const std::string& plutil_body = "", fs::path extension_dir = {}) {
    if (extension_dir.empty()) extension_dir = mac.root / "Zelvo";
    state = std::make_shared<AppState>(shell, runtime, mac.root / "data", extension_dir, false);
    // Replaces the services the state was constructed with, so this has to happen before a test
    // calls anything that uses them.
    state->services = std::make_shared<MacServices>(mac.services(plutil_body));
  }
  // The body runs before any member is destroyed, so the runtime stops while state, mac and shell
  // still exist.
  ~StateFixture() { runtime.stop(); }

  // Subscribes afresh and looks through the texts the subscription hands over at once, so an event
  // emitted before this call can still be found. Gives JSON null if no event has the type.
  json latest(std::string_view type) {
    for (const auto& text : state->hub.subscribe(runtime.executor()).first) {
      auto event = json::parse(*text);
      if (event["type"] == type) return event;
    }
    return nullptr;
  }
};

TEST(PrepareExtension, PreferredIsTheInstalledDefaultElseTheFirstInstalled) {
  auto handler = [](const char* bundle) {
    return prints(std::string(R"({"LSHandlers":[{"LSHandlerURLScheme":"https","LSHandlerRoleAll":")") + bundle + "\"}]}");
  };
  // browsers and preferred are compared with the event's fields as whole JSON values, so an extra
  // or missing key fails as well. No browser at all is an empty array with preferred null.
  struct Case {
    const char* name;
    std::string plutil;
    std::vector<std::string> installed;  // app names
    json browsers;
    json preferred;
  };
  const json brave = {{"id", "brave"}, {"name", "Brave Browser"}, {"page", "brave://extensions"}};
  const json arc = {{"id", "arc"}, {"name", "Arc"}, {"page", "arc://extensions"}};
  const json chrome = {{"id", "chrome"}, {"name", "Google Chrome"}, {"page", "chrome://extensions"}};
  const std::vector<Case> cases{
      {"Safari default: table order, not installation order", handler("com.apple.safari"), {"Arc", "Brave Browser"},
       {brave, arc}, "brave"},
      {"default Arc installed", handler("company.thebrowser.Browser"), {"Arc", "Brave Browser"}, {brave, arc}, "arc"},
      {"default Arc not installed", handler("company.thebrowser.browser"), {"Google Chrome"}, {chrome}, "chrome"},
      {"nothing installed", handler("com.google.chrome"), {}, json::array(), nullptr},
  };
  for (const auto& c : cases) {
    StateFixture f(c.plutil);
    // Installed before prepare_extension runs, since the event it emits is what the checks read.
    for (const auto& app : c.installed) f.mac.install(f.mac.applications, app);
    prepare_extension(f.state);
    auto event = f.latest("extension");
    EXPECT_EQ(event["browsers"], c.browsers) << c.name;
    EXPECT_EQ(event["preferred"], c.preferred) << c.name;
    EXPECT_EQ(event["dir"], (f.mac.root / "Zelvo").string()) << c.name;
  }
}

TEST(PrepareExtension, FolderThatIsNotUtf8IsLoggedAndLeftOutOfTheEvent) {
  // temp_folder rather than TempFolder: if the test ends early, the folder still goes when the
  // binary exits.
  auto root = temp_folder();
  StateFixture f("", root / "Zel\xffvo");
  ::testing::internal::CaptureStderr();
  prepare_extension(f.state);
  std::string log = ::testing::internal::GetCapturedStderr();
  auto event = f.latest("extension");
  EXPECT_FALSE(event.contains("dir"));
  EXPECT_EQ(event["browsers"], json::array());
  EXPECT_THAT(log, ::testing::HasSubstr("[zelvo] the extension folder's name is not UTF-8 text"));
  EXPECT_TRUE(fs::exists(root / "Zel\xffvo" / "icons" / "icon-128.png")) << "the files are written all the same";
  fs::remove_all(root);
}

TEST(PrivacyPanes, OpenTheSecurityPaneAtTheAnchor) {
  for (const auto& [pane, address] : std::vector<std::pair<std::string, std::string>>{
           {"microphone", "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
           {"capture", "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
       }) {
    // One fixture for each pane, so the record holds this pane's call and nothing else.
    StateFixture f;
    open_privacy_pane(*f.state, pane);
    EXPECT_EQ(f.mac.tools.await_calls("open"), (Calls{{address}})) << pane;
  }
  StateFixture f;
  // Names are matched exactly: "Microphone" with a capital is as unknown as "camera" or the empty
  // name, and none of them may start the tool.
  for (auto pane : {"camera", "Microphone", ""}) open_privacy_pane(*f.state, pane);
  // Gives await_calls a call to return on; with unknown names alone it would sit out its five
  // seconds. A count of 1 leaves no room for a call by the three before.
  open_privacy_pane(*f.state, "capture");  // the one that counts comes last
  EXPECT_EQ(f.mac.tools.await_calls("open").size(), 1u);
}

TEST(IdleTime, FromTheXServerElseUnknown) {
  EXPECT_EQ(LinuxServices(":98765").idle_seconds(), std::nullopt) << "no such display";
  EXPECT_EQ(MacServices().idle_seconds(), std::nullopt) << "CoreGraphics exists only on macOS";

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // Both ends are closed on every way out of the test, the skip below included.
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // Xvfb picks a free display and writes its number to standard output.
  auto xvfb = spawn_child(ChildSpec{.program = "Xvfb", .args = {"-displayfd", "1", "-nolisten", "tcp"},
                                    .env = current_environment()},
                          ChildStdio{.out = write_end.get()});
  if (!xvfb) GTEST_SKIP() << "no Xvfb: " << xvfb.error().message();
  // While this process holds a write end, the read below can't see the end of the stream, and an
  // Xvfb that died before writing its number would leave the test waiting for ever.
  write_end.reset();
  std::string number;
  // Read byte by byte up to the line feed: the server keeps running with its output open, so
  // waiting for the end of the stream would not return.
  char c;
  while (::read(read_end.get(), &c, 1) == 1 && c != '\n') number += c;
  ASSERT_FALSE(number.empty());
  // Asked while the server is up. It is then killed and waited for before the checks, so a failing
  // check can't leave it running.
  auto idle = LinuxServices(":" + number).idle_seconds();
  (void)xvfb->kill();
  (void)xvfb->wait();
  ASSERT_TRUE(idle.has_value());
  EXPECT_GE(*idle, 0.0);
  // A server started a moment ago can't have been idle for ten minutes; the bound is wide so that
  // a slow machine passes.
  EXPECT_LT(*idle, 600.0);
}

}  // namespace
}  // namespace zelvo
