// The terminal: Claude Code in a pseudo-terminal.
#include "claude/pty.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "util/awaitable.hpp"
#include "util/task.hpp"
#include "util/wake.hpp"

namespace zelvo {

namespace asio = boost::asio;

// One write that waits for room, in turn.
struct InputWaiter {
  InputWaiter(asio::any_io_executor ex, std::string bytes) : bytes(std::move(bytes)), wake(std::move(ex)) {}
  std::string bytes;
  Wake wake;
  bool queued = false;  // guarded by the core's mutex
};

struct TerminalInput::Core {
  explicit Core(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))), descriptor(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor descriptor;  // touched only on the strand
  std::mutex mutex;                           // guards the members below
  std::deque<std::string> queue;
  std::deque<std::shared_ptr<InputWaiter>> waiters;  // first come, first queued
  std::size_t waiting = 0;  // bytes queued or being written
  bool writing = false;     // the writer coroutine runs
  bool closed = false;

  bool fits(std::size_t size) const { return waiting == 0 || waiting + size <= kLimit; }

  // Queues the bytes; true when the writer must be started.
  bool push(std::string bytes) {
    waiting += bytes.size();
    queue.push_back(std::move(bytes));
    return !std::exchange(writing, true);
  }

  // Queues the waiting writes that fit now, in turn; true when the writer must be started.
  bool admit() {
    bool start = false;
    while (!waiters.empty() && fits(waiters.front()->bytes.size())) {
      auto waiter = std::move(waiters.front());
      waiters.pop_front();
      start = push(std::move(waiter->bytes)) || start;
      waiter->queued = true;
      waiter->wake.notify();
    }
    return start;
  }

  void drop_all() {
    closed = true;
    queue.clear();
    waiting = 0;
    for (auto& waiter : waiters) waiter->wake.notify();
    waiters.clear();
  }
};

namespace {

// The next bytes to write, or none: then the writer ends.
std::optional<std::string> next_input(TerminalInput::Core& core) {
  std::lock_guard lock(core.mutex);
  if (core.closed || core.queue.empty()) {
    core.writing = false;
    return std::nullopt;
  }
  auto bytes = std::move(core.queue.front());
  core.queue.pop_front();
  return bytes;
}

// After a write: false when the writer ends (the terminal has gone, or the input closed).
// The room it made lets waiting writes in.
bool input_written(TerminalInput::Core& core, std::size_t size, bool failed) {
  std::lock_guard lock(core.mutex);
  if (failed || core.closed) {
    core.drop_all();
    core.writing = false;
    return false;
  }
  core.waiting -= size;
  core.admit();  // the writer runs: nothing to start
  return true;
}

asio::awaitable<void> write_input(std::shared_ptr<TerminalInput::Core> core) {
  while (auto bytes = next_input(*core)) {
    auto [ec, n] = co_await asio::async_write(core->descriptor, asio::buffer(*bytes), use_tuple);
    if (!input_written(*core, bytes->size(), static_cast<bool>(ec))) co_return;
  }
}

void start_writer(const std::shared_ptr<TerminalInput::Core>& core) {
  spawn_task(core->strand, "terminal input", write_input(core));
}

// Ends the patience of one waiting write: its timer lives on a strand of its own, touched
// only there, and on expiry wakes the waiter the way room or a close would.
struct Patience {
  Patience(asio::any_io_executor ex, std::shared_ptr<InputWaiter> waiter, std::chrono::milliseconds limit)
      : strand(asio::make_strand(std::move(ex))), timer(std::make_shared<asio::steady_timer>(strand, limit)) {
    asio::dispatch(strand, [timer = timer, waiter = std::move(waiter)] {
      timer->async_wait([waiter](const boost::system::error_code& ec) {
        if (!ec) waiter->wake.notify();
      });
    });
  }
  // Also when the wait was cancelled: after a cancelled branch no later co_await runs.
  ~Patience() {
    asio::dispatch(strand, [timer = timer] { timer->cancel(); });
  }
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::steady_timer> timer;
};

// Until the write is queued, the input closes, the patience runs out or the wait is
// cancelled. One operation on the caller's own executor: awaiting a coroutine spawned onto
// another executor from a branch that can be cancelled lets the cancellation reach a state
// that has completed.
asio::awaitable<void> await_room(std::shared_ptr<InputWaiter> waiter, std::optional<std::chrono::milliseconds> patience) {
  std::optional<Patience> limit;
  if (patience) limit.emplace(co_await asio::this_coro::executor, waiter, *patience);
  co_await waiter->wake.wait();
}

}  // namespace

TerminalInput::TerminalInput(asio::any_io_executor ex, int master) : core_(std::make_shared<Core>(std::move(ex))) {
  int fd = master >= 0 ? ::fcntl(master, F_DUPFD_CLOEXEC, 0) : -1;
  boost::system::error_code ec;
  if (fd >= 0) core_->descriptor.assign(fd, ec);
  if (fd < 0 || ec) {
    if (fd >= 0) ::close(fd);
    core_->drop_all();
  }
}

TerminalInput::~TerminalInput() { close(); }

asio::awaitable<TerminalInput::Outcome> TerminalInput::write(std::string bytes,
                                                             std::optional<std::chrono::milliseconds> patience) {
  auto core = core_;
  if (bytes.empty()) co_return Outcome::queued;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<InputWaiter> waiter;
  bool start = false;
  auto outcome = [&] {
    std::lock_guard lock(core->mutex);
    if (core->closed) return Outcome::closed;
    if (core->waiters.empty() && core->fits(bytes.size())) {
      start = core->push(std::move(bytes));
      return Outcome::queued;
    }
    waiter = std::make_shared<InputWaiter>(ex, std::move(bytes));
    core->waiters.push_back(waiter);
    return Outcome::no_room;
  }();
  if (start) start_writer(core);
  if (!waiter) co_return outcome;

  co_await await_room(waiter, patience);
  outcome = [&] {
    std::lock_guard lock(core->mutex);
    if (waiter->queued) return Outcome::queued;
    if (core->closed) return Outcome::closed;
    std::erase(core->waiters, waiter);
    start = core->admit();  // it may have held back smaller writes behind it
    return Outcome::no_room;
  }();
  if (start) start_writer(core);
  co_return outcome;
}

void TerminalInput::close() {
  {
    std::lock_guard lock(core_->mutex);
    core_->drop_all();
  }
  // Closing the descriptor ends a write that waits for the terminal to read.
  asio::post(core_->strand, [core = core_] {
    boost::system::error_code ignored;
    core->descriptor.close(ignored);
  });
}

TerminalSession::TerminalSession(asio::any_io_executor ex, Child child, UniqueFd master)
    : master(std::move(master)), input(std::move(ex), this->master.get()), child(std::move(child)) {}

TerminalSession::~TerminalSession() {
  stop_reader();
  output.close();
}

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

void TerminalSession::start_reader(UniqueFd reader) {
  auto stop = make_pipe();
  if (!stop) throw std::system_error(errno, std::generic_category(), "reader stop pipe");
  std::lock_guard lock(reader_mutex_);
  reader_stop_ = std::move(*stop);
  reader_ = std::thread(pump_terminal_output, std::move(reader), reader_stop_.read.get(), std::ref(*this));
}

void TerminalSession::stop_reader() {
  std::lock_guard lock(reader_mutex_);
  if (!reader_.joinable()) return;
  const char byte = 0;
  (void)!::write(reader_stop_.write.get(), &byte, 1);
  reader_.join();
}

namespace {

constexpr std::size_t kChunk = 8192;

enum class ReadResult { chunk, nothing, end };

ReadResult read_chunk(int fd, TerminalSession& terminal) {
  char buf[kChunk];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return ReadResult::nothing;
  // The master reads EIO once the child's side is gone: the end of output like 0.
  if (n <= 0) return ReadResult::end;
  terminal.record_output(std::make_shared<const std::string>(buf, static_cast<std::size_t>(n)));
  return ReadResult::chunk;
}

}  // namespace

void pump_terminal_output(UniqueFd reader, int stop, TerminalSession& terminal) {
  pollfd ready[2] = {{.fd = reader.get(), .events = POLLIN, .revents = 0},
                     {.fd = stop, .events = POLLIN, .revents = 0}};
  for (;;) {
    // The master is non-blocking for the input's sake: wait for output, then read.
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[1].revents != 0) {
      // Asked to stop: what is already there is read, but no more than the scrollback keeps,
      // so a process that goes on printing does not hold the stop up.
      for (std::size_t i = 0; i < TerminalSession::kScrollbackLimit / kChunk; ++i)
        if (read_chunk(reader.get(), terminal) != ReadResult::chunk) return;
      return;
    }
    if (read_chunk(reader.get(), terminal) == ReadResult::end) return;
  }
}

asio::awaitable<TerminalInput::Outcome> write_to_terminal(TerminalSession& terminal, std::string bytes,
                                                         std::optional<std::chrono::milliseconds> patience) {
  return terminal.input.write(std::move(bytes), patience);
}

void resize_terminal(TerminalSession& terminal, std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(terminal.master_mutex);
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  ::ioctl(terminal.master.get(), TIOCSWINSZ, &size);
}

namespace {

// The child's lock is taken for each step alone, never across a sleep: the watcher's exit
// check must not wait out the whole stop.
void stop_child(TerminalSession& terminal, int checks, std::chrono::milliseconds interval) {
  auto with_child = [&terminal](auto step) {
    std::lock_guard lock(terminal.child_mutex);
    return step(terminal.child);
  };
  // Ended, or no longer ours to look at: either way nothing more is sent.
  auto ended = [](Child& child) {
    auto r = child.try_wait();
    return !r || r->has_value();
  };
  bool running = with_child([](Child& child) {
    if (!child.id()) return false;
    (void)child.signal(SIGHUP);
    return true;
  });
  if (running) {
    for (int i = 0; i < checks; ++i) {
      if (with_child(ended)) return;
      std::this_thread::sleep_for(interval);
    }
  }
  with_child([](Child& child) { (void)child.kill(); });
  // Killed, it ends at once: waited for in short looks, so the lock is free in between.
  while (!with_child(ended)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

void stop_terminal(TerminalSession& terminal, int checks, std::chrono::milliseconds interval) {
  terminal.input.close();
  stop_child(terminal, checks, interval);
  terminal.stop_reader();
}

Result<std::shared_ptr<TerminalSession>> open_terminal(asio::any_io_executor ex, const ChildSpec& spec,
                                                       std::uint16_t rows, std::uint16_t cols, UniqueFd& reader) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return errno_failure();
  // A blocking write stays blocked for good once the child stops reading, even after it
  // has exited: nothing ever blocks on this master.
  if (int flags = ::fcntl(master.get(), F_GETFL); flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return errno_failure();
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
  return std::make_shared<TerminalSession>(std::move(ex), std::move(*child), std::move(master));
}

std::shared_ptr<TerminalSession> TerminalSlot::Watcher::current() {
  seen_ = slot_->get();
  return seen_;
}

bool TerminalSlot::Watcher::moved() { return slot_->get() != seen_; }

boost::asio::awaitable<bool> TerminalSlot::Watcher::changed() {
  for (;;) {
    // Subscribed before the first look, so a change after this test still wakes us.
    if (moved()) co_return true;
    // Named: GCC 12 corrupts this coroutine's `this` when the optional is tested inside
    // the condition.
    auto woke = co_await receiver_.recv();
    if (!woke) co_return false;
  }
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
  watcher.seen_ = get();
  return watcher;
}

}  // namespace zelvo
