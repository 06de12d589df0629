// The window-less shell of zelvo-headless.
#include "platform/headless_shell.hpp"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "util/log.hpp"

namespace zelvo {

bool HeadlessShell::post_main(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    // True means queued, not run: an exit() that comes before run() reaches the work leaves it
    // unrun.
    if (exit_code_) return false;
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
  return true;
}

void HeadlessShell::show_error_dialog(std::string title, std::string text, std::function<void()> on_close) {
  log_line("dialog: " + title + ": " + text);
  post_main(std::move(on_close));
}

Result<> HeadlessShell::open_main_window(const WindowSpec& spec) {
  const char* fd_text = std::getenv("ZELVO_URL_FD");
  if (!fd_text) return {};
  char* end = nullptr;
  long fd = std::strtol(fd_text, &end, 10);
  // An empty value needs its own test, since strtol then leaves end on the terminating '\0' just
  // as a full parse does; "7x" fails on the leftover x.
  if (*fd_text == '\0' || *end != '\0' || fd < 0) return failure("ZELVO_URL_FD is not a descriptor");
  std::string line = spec.url + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A pipe may take only part of the line, so p and left advance by what was written; a signal
    // before any byte went out just retries.
    ssize_t n = ::write(static_cast<int>(fd), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errno_failure();
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(static_cast<int>(fd));
  return {};
}

namespace {

class HeadlessCheckItem : public CheckItem {
 public:
  void set_checked(bool) override {}
};

}  // namespace

Result<std::shared_ptr<CheckItem>> HeadlessShell::install_menu(bool pinned, MenuHandler) {
  return std::make_shared<HeadlessCheckItem>();
}

void HeadlessShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first code wins: exit(1) followed by exit(0) makes run() return 1.
    if (!exit_code_) exit_code_ = code;
  }
  wake_.notify_one();
}

std::optional<std::filesystem::path> HeadlessShell::app_data_dir() { return linux_app_data_dir(); }
std::optional<std::filesystem::path> HeadlessShell::home_dir() { return linux_home_dir(); }

int HeadlessShell::run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return exit_code_ || !queue_.empty(); });
      // Exit is checked before the queue, so work still waiting is dropped.
      if (exit_code_) return *exit_code_;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called with the mutex released, because work may itself call post_main() or exit(), which
    // would deadlock on it.
    work();
  }
}

}  // namespace zelvo
