// Detached tasks whose failure is logged, and the list of those still running.
#include "util/task.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace zelvo {

namespace asio = boost::asio;

std::string exception_text(const std::exception_ptr& error) {
  try {
    // `error` must not be null, as rethrowing a null pointer is undefined; spawn_task's completion
    // checks it first.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // Any other system error yields false, so spawn_task still logs it even for a cancelled task.
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::shared_ptr<TaskSet::Entry> TaskSet::add(std::string name, asio::any_io_executor strand) {
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(name);
  entry->strand = std::move(strand);
  std::lock_guard lock(mutex_);
  entries_.push_back(entry);
  return entry;
}

void TaskSet::started(const std::shared_ptr<Entry>& entry) {
  bool cancel = false;
  {
    std::lock_guard lock(mutex_);
    entry->started = true;
    // cancel_all() skips entries not yet started. Both sides work under the mutex, so a task is
    // cancelled either there or here, not missed and not cancelled twice.
    if (cancelling_) {
      cancel = true;
      kept_.push_back(entry);
    }
  }
  if (cancel) cancel_on_strand(entry);
}

void TaskSet::remove(const Entry* entry) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [entry](const auto& e) { return e.get() == entry; });
  if (entries_.empty()) none_left_.notify_all();
}

void TaskSet::cancel_on_strand(const std::shared_ptr<Entry>& entry) {
  asio::post(entry->strand, [entry] {
    // The task may end between the post and this handler. Its completion sets `done` on the same
    // strand, so the check needs no lock.
    if (entry->done) return;
    // Set before the emit, because the completion reads it to decide whether an operation_aborted
    // goes unlogged.
    entry->cancelled = true;
    entry->signal.emit(asio::cancellation_type::terminal);
  });
}

void TaskSet::cancel_all() {
  std::vector<std::shared_ptr<Entry>> now;
  {
    std::lock_guard lock(mutex_);
    // A repeated call must not post a second cancellation to the same tasks.
    if (cancelling_) return;
    cancelling_ = true;
    for (const auto& e : entries_)
      if (e->started) now.push_back(e);
    kept_.insert(kept_.end(), now.begin(), now.end());
  }
  for (const auto& e : now) cancel_on_strand(e);
}

bool TaskSet::wait_until_none(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The wait releases the mutex, so remove() can empty the list meanwhile. An already empty list
  // gives true even when the deadline has passed.
  return none_left_.wait_until(lock, deadline, [this] { return entries_.empty(); });
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<std::string> TaskSet::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e->name);
  return out;
}

TaskSet& process_tasks() {
  // Never destroyed: a task's handler may go after static destructors have begun.
  static auto* set = new TaskSet;
  return *set;
}

}  // namespace zelvo
