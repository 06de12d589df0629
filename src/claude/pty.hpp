// The terminal: one Claude Code process in a pseudo-terminal, its output broadcast and
// scrollback, typing and resizing, stopping; and the slot that holds the current one.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/async_mutex.hpp"
#include "util/broadcast.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

namespace zelvo {

using TerminalChunk = std::shared_ptr<const std::string>;

// A terminal's keystrokes: queued whole and written by one coroutine on its own strand to
// the non-blocking master, so a Claude Code that stops reading blocks no worker. What waits
// is bounded: a write that would take it past the limit waits for room, in turn with other
// waiting writes, and all of it is dropped once the input is closed.
class TerminalInput {
 public:
  static constexpr std::size_t kLimit = 16 * 1024 * 1024;

  enum class Outcome { queued, closed, no_room };

  // Writes to a duplicate of `master`; an invalid one drops everything.
  TerminalInput(boost::asio::any_io_executor ex, int master);
  ~TerminalInput();
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

  // Queues the bytes, waiting while they would take what waits past kLimit (a larger write
  // waits until nothing else does). `patience` bounds the wait: then, and when the wait is
  // cancelled, no_room and nothing is queued. closed: the input is closed or the terminal has gone.
  boost::asio::awaitable<Outcome> write(std::string bytes,
                                        std::optional<std::chrono::milliseconds> patience = std::nullopt);
  // Drops what waits and every later write, and ends a write in progress at once.
  void close();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

struct TerminalSession {
  static constexpr std::size_t kScrollbackLimit = 262144;
  static constexpr std::size_t kOutputCapacity = 1024;

  TerminalSession(boost::asio::any_io_executor ex, Child child, UniqueFd master);
  ~TerminalSession();

  Broadcast<TerminalChunk> output{kOutputCapacity};
  std::mutex master_mutex;  // guards resizing master
  UniqueFd master;          // non-blocking
  TerminalInput input;
  AsyncMutex typing;        // one typed sequence (text, pause, Return) at a time
  std::mutex child_mutex;  // guards child
  Child child;
  std::mutex scrollback_mutex;  // guards scrollback, and orders appends and sends with attaches
  std::deque<char> scrollback;

  // Appends one chunk to the scrollback and sends it, under the scrollback lock.
  void record_output(TerminalChunk chunk);

  // Starts the output reader thread on `reader`; throws std::system_error when it cannot.
  void start_reader(UniqueFd reader);
  // Ends the output reader once it has read what is there now, and waits for it: a process
  // that kept the terminal open (a child that ignores hang-up) would keep it reading for ever.
  void stop_reader();

 private:
  std::mutex reader_mutex_;  // guards reader_ and reader_stop_
  std::thread reader_;
  Pipe reader_stop_;  // a byte written here ends the reader; both ends outlive it
};

// What a new viewer gets: everything printed so far, and every chunk printed afterwards.
struct TerminalView {
  std::string scrollback;
  Broadcast<TerminalChunk>::Receiver receiver;
};
TerminalView attach_viewer(TerminalSession& terminal, boost::asio::any_io_executor ex);

// Body of the terminal's output reader thread; ends at the end of output, a read error, or
// a byte to read on `stop`. The terminal outlives it: it stops its reader before it goes.
void pump_terminal_output(UniqueFd reader, int stop, TerminalSession& terminal);

// Queues the bytes for the terminal, waiting for room as TerminalInput::write does; the
// terminal must outlive the wait.
boost::asio::awaitable<TerminalInput::Outcome> write_to_terminal(
    TerminalSession& terminal, std::string bytes, std::optional<std::chrono::milliseconds> patience = std::nullopt);
// Sets the size in rows and columns; errors are ignored.
void resize_terminal(TerminalSession& terminal, std::uint16_t rows, std::uint16_t cols);
// Blocking: closes the input (a pending write is dropped, not waited for), then hang-up, up
// to `checks` exit checks `interval` apart, then kill and wait only when it still runs; then
// stops the output reader.
void stop_terminal(TerminalSession& terminal, int checks = 20,
                   std::chrono::milliseconds interval = std::chrono::milliseconds(100));

// A new pseudo-terminal of the given size with `spec` running on its slave side as the
// session leader. The application's slave descriptor is closed before this returns; the
// input is written on `ex`.
Result<std::shared_ptr<TerminalSession>> open_terminal(boost::asio::any_io_executor ex, const ChildSpec& spec,
                                                       std::uint16_t rows, std::uint16_t cols, UniqueFd& reader);

// The current-terminal slot: no terminal or the running one, replaced only as a whole, and
// watched by the terminal sockets.
class TerminalSlot {
 public:
  class Watcher {
   public:
    // Looks at the slot and marks its value as seen.
    std::shared_ptr<TerminalSession> current();
    // Whether the slot holds something other than what was seen.
    bool moved();
    // Waits until the slot holds something other than what was seen; false when the wait
    // ended otherwise. It compares values instead of counting wake-ups, so a wait that lost
    // a race and took the wake-up with it loses nothing.
    boost::asio::awaitable<bool> changed();

   private:
    friend class TerminalSlot;
    Watcher(TerminalSlot& slot, Broadcast<int>::Receiver receiver)
        : slot_(&slot), receiver_(std::move(receiver)) {}
    TerminalSlot* slot_;
    Broadcast<int>::Receiver receiver_;
    std::shared_ptr<TerminalSession> seen_;
  };

  std::shared_ptr<TerminalSession> get();
  void set(std::shared_ptr<TerminalSession> terminal);
  // Empties the slot and returns what it held.
  std::shared_ptr<TerminalSession> take();
  Watcher watch(boost::asio::any_io_executor ex);

 private:
  std::mutex mutex_;  // guards terminal_
  std::shared_ptr<TerminalSession> terminal_;
  Broadcast<int> changes_{1};
};

}  // namespace zelvo
