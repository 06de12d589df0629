// Detached tasks whose failure is never silent: one that ends by an exception logs
// "<task>: <error>" once. Every task is listed until it ends, so the exit can cancel them all
// and wait for them a bounded time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "util/log.hpp"

namespace zelvo {

// The text of an exception: what() of a standard one.
std::string exception_text(const std::exception_ptr& error);
// An operation_aborted: how a cancelled task's next wait ends it.
bool is_cancellation(const std::exception_ptr& error);

// The running tasks of one runtime.
class TaskSet {
 public:
  // One task. Touched only on the task's strand, except the list's own bookkeeping.
  struct Entry {
    std::string name;
    boost::asio::any_io_executor strand;
    boost::asio::cancellation_signal signal;
    bool done = false;       // its completion ran: nothing may be emitted into it any more
    bool cancelled = false;  // the exit cancelled it
    bool started = false;    // its spawn has returned (guarded by the list's mutex)
  };

  // Lists a task that is about to start on `strand`; it counts at once, and is cancelled only
  // once started() says that its spawn has returned.
  std::shared_ptr<Entry> add(std::string name, boost::asio::any_io_executor strand);
  // After cancel_all(), a task that starts is cancelled at once.
  void started(const std::shared_ptr<Entry>& entry);
  // The task has ended (or was destroyed unfinished): off the list.
  void remove(const Entry* entry);
  // Every listed task, and every one added later, gets a terminal cancellation on its strand.
  void cancel_all();
  // Blocks until no task is listed or the deadline passes; true when none is left.
  bool wait_until_none(std::chrono::steady_clock::time_point deadline);
  std::size_t size() const;
  // The names of the tasks still listed, for the exit's log line.
  std::vector<std::string> names() const;

 private:
  static void cancel_on_strand(const std::shared_ptr<Entry>& entry);

  mutable std::mutex mutex_;  // guards entries_, kept_, cancelling_ and each entry's `started`
  std::condition_variable none_left_;
  std::vector<std::shared_ptr<Entry>> entries_;
  // Cancelled entries stay alive to the end of the process: a wait on another executor that
  // a cancellation reached may still emit into state that lives in their signal.
  std::vector<std::shared_ptr<Entry>> kept_;
  bool cancelling_ = false;
};

// The process's tasks: spawn_task lists every task here.
TaskSet& process_tasks();

namespace detail {

template <class T>
struct is_strand : std::false_type {};
template <class Inner>
struct is_strand<boost::asio::strand<Inner>> : std::true_type {};

// A task runs on a strand, so its cancellation can be emitted between its steps: a strand
// given stays (the task shares it with what it works with), any other executor gets one.
template <class Executor>
boost::asio::any_io_executor task_strand(const Executor& ex) {
  namespace asio = boost::asio;
  if constexpr (is_strand<Executor>::value) {
    return ex;
  } else if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
    if (ex.template target<asio::strand<asio::io_context::executor_type>>() ||
        ex.template target<asio::strand<asio::any_io_executor>>())
      return ex;
    return asio::make_strand(ex);
  } else {
    return asio::make_strand(ex);
  }
}

// Takes the task off its list when the completion handler goes, run or not.
struct Listing {
  TaskSet* set;
  std::shared_ptr<TaskSet::Entry> entry;
  Listing(TaskSet& s, std::shared_ptr<TaskSet::Entry> e) : set(&s), entry(std::move(e)) {}
  Listing(Listing&& other) noexcept : set(other.set), entry(std::move(other.entry)) {}
  Listing(const Listing&) = delete;
  ~Listing() {
    if (entry) set->remove(entry.get());
  }
};

}  // namespace detail

template <class Executor, class T>
void spawn_task(TaskSet& set, const Executor& ex, std::string name, boost::asio::awaitable<T> task) {
  auto strand = detail::task_strand(ex);
  auto entry = set.add(name, strand);
  auto listed = entry;
  auto& slot_signal = entry->signal;
  auto done = [listing = detail::Listing(set, std::move(entry))](std::exception_ptr error, auto&&...) {
    // On the task's strand, as every emission into its signal.
    listing.entry->done = true;
    if (error && !(listing.entry->cancelled && is_cancellation(error)))
      log_line(listing.entry->name + ": " + exception_text(error));
  };
  boost::asio::co_spawn(strand, std::move(task),
                        boost::asio::bind_cancellation_slot(slot_signal.slot(), std::move(done)));
  set.started(listed);
}

template <class Executor, class T>
void spawn_task(const Executor& ex, std::string name, boost::asio::awaitable<T> task) {
  spawn_task(process_tasks(), ex, std::move(name), std::move(task));
}

}  // namespace zelvo
