// zelvo-headless: the application core with a window-less shell, for tests.
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "app.hpp"
#include "platform/headless_shell.hpp"
#include "update/bundle.hpp"
#include "update/watcher.hpp"
#include "update/updater.hpp"
#include "util/json.hpp"
#include "util/lines.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

using namespace zelvo;

// Off, as in the shipped application; the audio tests' build turns the helper on.
#ifndef ZELVO_AUDIO_SWITCH
#define ZELVO_AUDIO_SWITCH 0
#endif

namespace {

// Test-only: every line read from ZELVO_PUBLISH_FD is published into the hub as it stands.
void publish_from_test_pipe(std::shared_ptr<AppState> state) {
  const char* fd_text = std::getenv("ZELVO_PUBLISH_FD");
  if (!fd_text) return;
  int fd = std::atoi(fd_text);
  std::thread([state, fd] {
    LineBuffer lines(std::string::npos);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      lines.append(std::string_view(buf, static_cast<std::size_t>(n)));
      while (auto line = lines.next())
        if (auto event = parse_json(*line)) state->hub.publish(*event);
    }
  }).detach();
}

// Test-only: the update component may point at a test server, key and certificate
// authority, with shorter limits. The desktop executable takes the build settings alone.
UpdaterSettings test_updater_settings() {
  // Tests never reach the real update server: without a test server there is none.
  auto settings = UpdaterSettings::built_in();
  settings.base_url.clear();
  auto text = [](const char* name) -> const char* { return std::getenv(name); };
  if (auto v = text("ZELVO_TEST_UPDATE_URL")) settings.base_url = v;
  if (auto v = text("ZELVO_TEST_UPDATE_KEY")) settings.public_key = v;
  if (auto v = text("ZELVO_TEST_UPDATE_CA")) settings.ca_file = v;
  if (auto v = text("ZELVO_TEST_UPDATE_STALL_SECONDS")) {
    std::chrono::seconds limit(std::atol(v));
    settings.manifest_limits.connect = settings.package_limits.connect = limit;
    settings.manifest_limits.stall = settings.package_limits.stall = limit;
  }
  if (auto v = text("ZELVO_TEST_UPDATE_MAX_BYTES")) settings.package_limits.max_bytes = std::strtoull(v, nullptr, 10);
  if (auto v = text("ZELVO_TEST_UPDATE_WATCH_MS"))
    settings.install_limits.first_start_limit = std::chrono::milliseconds(std::atol(v));
  if (auto v = text("ZELVO_TEST_UPDATE_MANIFEST_SECONDS"))
    settings.manifest_limits.total = std::chrono::seconds(std::atol(v));
  // A kill -9 of the application as that step of an installation begins.
  if (auto v = text("ZELVO_TEST_UPDATE_KILL_AT"))
    settings.install_limits.on_step = [step = std::string(v)](std::string_view at) {
      if (at == step) ::raise(SIGKILL);
    };
  return settings;
}

#ifdef __SANITIZE_ADDRESS__
// Sanitized test build only: ZELVO_TEST_HEAP_ERROR=1 makes a use after free at exit, which
// shows that a report from this process reaches the sanitizer run's verdict.
void heap_error_if_asked() {
  const char* v = std::getenv("ZELVO_TEST_HEAP_ERROR");
  if (!v || std::string_view(v) != "1") return;
  auto* bytes = new char[16]{};
  delete[] bytes;
  volatile char* gone = bytes;
  log_line("test: a freed byte reads " + std::to_string(gone[3]));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // update seam: a watcher of an update's first start never returns
  watch_start_if_asked(argc, argv, test_updater_settings().install_limits);
  if (answer_version_query(argc, argv)) return 0;
  std::signal(SIGPIPE, SIG_IGN);
  Runtime runtime;
  HeadlessShell shell;
  std::shared_ptr<AppState> state;

  boost::asio::signal_set signals(runtime.io(), SIGTERM, SIGINT);
  signals.async_wait([&shell](const boost::system::error_code& ec, int) {
    if (!ec) shell.exit(0);
  });

  shell.post_main([&] {
    state = run_setup_hook(shell, runtime, test_updater_settings(), ZELVO_AUDIO_SWITCH != 0);
    if (state) publish_from_test_pipe(state);
  });
  int code = shell.run();
  on_exit(state);
  runtime.stop();
  restart_if_requested();
#ifdef __SANITIZE_ADDRESS__
  heap_error_if_asked();
  // _Exit skips the leak check that the sanitizer would run at exit.
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}
