// The terminal: Claude Code in a pseudo-terminal.
#include "claude/pty.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

namespace zelvo {

TerminalSession::TerminalSession(Child child, UniqueFd master)
    : master(std::move(master)), child(std::move(child)) {}

TerminalSession::~TerminalSession() { output.close(); }

void TerminalSession::record_output(TerminalChunk chunk) {
  std::lock_guard lock(scrollback_mutex);
  scrollback.insert(scrollback.end(), chunk->begin(), chunk->end());
  if (scrollback.size() > kScrollbackLimit)
    scrollback.erase(scrollback.begin(),
                     scrollback.begin() + static_cast<std::ptrdiff_t>(scrollback.size() - kScrollbackLimit));
  // Sent under the same lock as the append, so a viewer gets each chunk exactly once.
  output.send(chunk);
}

TerminalView attach_viewer(TerminalSession& terminal, boost::asio::any_io_executor ex) {
  std::lock_guard lock(terminal.scrollback_mutex);
  std::string copy(terminal.scrollback.begin(), terminal.scrollback.end());
  return TerminalView{std::move(copy), terminal.output.subscribe(std::move(ex))};
}

void pump_terminal_output(UniqueFd reader, std::shared_ptr<TerminalSession> terminal) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(reader.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The master reads EIO once the child's side is gone: the end of output like 0.
    if (n <= 0) return;
    terminal->record_output(std::make_shared<const std::string>(buf, static_cast<std::size_t>(n)));
  }
}

void write_to_terminal(TerminalSession& terminal, std::string_view bytes) {
  std::lock_guard lock(terminal.writer_mutex);
  while (!bytes.empty()) {
    ssize_t n = ::write(terminal.master.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal whose process has gone takes nothing: quietly
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void resize_terminal(TerminalSession& terminal, std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(terminal.master_mutex);
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  ::ioctl(terminal.master.get(), TIOCSWINSZ, &size);
}

void stop_terminal(TerminalSession& terminal, int checks, std::chrono::milliseconds interval) {
  std::lock_guard lock(terminal.child_mutex);
  auto& child = terminal.child;
  if (child.id()) {
    (void)child.signal(SIGHUP);
    for (int i = 0; i < checks; ++i) {
      auto r = child.try_wait();
      if (!r || *r) return;
      std::this_thread::sleep_for(interval);
    }
  }
  (void)child.kill();
  (void)child.wait();
}

Result<std::shared_ptr<TerminalSession>> open_terminal(const ChildSpec& spec, std::uint16_t rows,
                                                       std::uint16_t cols, UniqueFd& reader) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return errno_failure();
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return errno_failure();
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return errno_failure();
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return errno_failure();
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(slave.get(), TIOCSWINSZ, &size) != 0) return errno_failure();

  auto child = spawn_child(spec, ChildStdio{.in = slave.get(), .out = slave.get(), .err = slave.get(),
                                            .controlling_terminal = true});
  // Ours closes at once, so reading the master ends when the child's side is gone.
  slave.reset();
  if (!child) return failure(child.error());
  reader = UniqueFd(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader) {
    auto err = errno_failure();
    (void)child->kill();
    (void)child->wait();
    return err;
  }
  return std::make_shared<TerminalSession>(std::move(*child), std::move(master));
}

boost::asio::awaitable<bool> TerminalSlot::Watcher::changed() {
  auto item = co_await receiver_.recv();
  if (!item) co_return false;
  current_ = slot_->get();
  co_return true;
}

std::shared_ptr<TerminalSession> TerminalSlot::get() {
  std::lock_guard lock(mutex_);
  return terminal_;
}

void TerminalSlot::set(std::shared_ptr<TerminalSession> terminal) {
  {
    std::lock_guard lock(mutex_);
    terminal_ = std::move(terminal);
  }
  changes_.send(0);
}

std::shared_ptr<TerminalSession> TerminalSlot::take() {
  std::shared_ptr<TerminalSession> was;
  {
    std::lock_guard lock(mutex_);
    was = std::move(terminal_);
    terminal_.reset();
  }
  changes_.send(0);
  return was;
}

TerminalSlot::Watcher TerminalSlot::watch(boost::asio::any_io_executor ex) {
  // Subscribed before the first look, so a change in between is not missed.
  Watcher watcher(*this, changes_.subscribe(std::move(ex)));
  watcher.current_ = get();
  return watcher;
}

}  // namespace zelvo
