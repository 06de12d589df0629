// Whole-file reading, crash-safe writing and the saving of state files.
#include "util/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/task.hpp"

namespace zelvo {

namespace {

Result<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads to the end, failing once more than max_bytes arrive.
Result<std::string> read_all(int fd, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return failure(fmt::format("larger than {} bytes", max_bytes));
  }
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return errno_failure();
  return read_all(f.get(), std::string().max_size());
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!f) return errno_failure();
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return errno_failure();
  if (!S_ISREG(st.st_mode)) return failure("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return failure(fmt::format("larger than {} bytes", max_bytes));
  return read_all(f.get(), max_bytes);
}

Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  // A name of its own for each write, since two writes of one file may run at once; it ends
  // in ".tmp-<pid>" so that a start can tell the leftovers of a killed process.
  static std::atomic<unsigned> writes{0};
  auto tmp = path;
  tmp += fmt::format(".{}.tmp-{}", writes++, ::getpid());
  {
    // The user's settings and prompt: nobody else's to read.
    UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!f) return errno_failure();
    auto written = write_all(f.get(), bytes);
    if (written && ::fsync(f.get()) != 0) written = errno_failure();
    if (!written) {
      ::unlink(tmp.c_str());
      return written;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = errno_failure();
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable.
  auto dir = path.parent_path();
  UniqueFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
  return {};
}

Result<> create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.empty() || std::filesystem::is_directory(path, ec)) return {};
  if (auto parent = path.parent_path(); parent != path) {
    if (auto made = create_folders(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0700) == 0) {
    // The mode, not the process's umask, decides: never more open, and never too closed to use.
    if (::chmod(path.c_str(), 0700) != 0) return errno_failure();
    return {};
  }
  if (errno != EEXIST) return errno_failure();
  if (!std::filesystem::is_directory(path, ec)) return failure(Error::from_errno(ENOTDIR));
  return {};
}

Result<std::optional<unsigned>> make_folder_private(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno_failure();
  const unsigned mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return std::optional<unsigned>();
  if (::chmod(path.c_str(), mode & 0700) != 0) return errno_failure();
  return std::optional<unsigned>(mode);
}

namespace {

// The saves of one file: the one being written (if any) and the latest one waiting.
struct FileSaves {
  bool writing = false;
  StateText next;                  // makes the bytes of the next write; empty: none waits
  std::vector<SaveDone> waiting;  // told the result of the write that carries `next`
};

struct Saves {
  std::mutex mutex;  // guards files
  std::condition_variable idle;  // notified whenever a file's last write ends
  std::map<std::filesystem::path, FileSaves> files;
};

Saves& saves() {
  static Saves* all = new Saves;  // never destroyed: a write may still end during exit
  return *all;
}

// Two threads: a slow disk holding one file's write back never holds every other file's.
boost::asio::thread_pool& save_pool() {
  static auto* pool = new boost::asio::thread_pool(2);  // never joined: flush_state_files waits instead
  return *pool;
}

// One write, its failure whatever form it takes: an exception (in making the bytes, or out of
// memory) is a failed save like any other, never the end of the saves' thread.
Result<> write_state_file(const std::filesystem::path& path, const StateText& render) {
  try {
    auto written = create_folders(path.parent_path());
    if (written) written = write_file_atomic(path, render());
    return written;
  } catch (...) {
    return failure(exception_text(std::current_exception()));
  }
}

// Runs on the pool: writes the waiting saves until none wait.
void write_waiting(const std::filesystem::path& path) {
  auto& all = saves();
  for (;;) {
    StateText render;
    std::vector<SaveDone> done;
    {
      std::lock_guard lock(all.mutex);
      auto& file = all.files[path];
      if (!file.next) {
        all.files.erase(path);
        all.idle.notify_all();
        return;
      }
      render = std::exchange(file.next, {});
      done = std::exchange(file.waiting, {});
    }
    auto written = write_state_file(path, render);
    for (auto& d : done) {
      // A caller's own failure must not end the saves of the file, nor the process.
      try {
        d(written);
      } catch (...) {
        log_line(fmt::format("can't tell the save of {} to its caller: {}", path.string(),
                             exception_text(std::current_exception())));
      }
    }
  }
}

void queue_save(std::filesystem::path path, StateText render, SaveDone done) {
  auto& all = saves();
  {
    std::lock_guard lock(all.mutex);
    auto& file = all.files[path];
    file.next = std::move(render);
    file.waiting.push_back(std::move(done));
    if (file.writing) return;  // the running write takes it up next
    file.writing = true;
  }
  boost::asio::post(save_pool(), [path = std::move(path)] { write_waiting(path); });
}

// Bytes made by the caller. A save's text is made once, for the one write that carries it.
StateText fixed_text(std::string bytes) {
  return [bytes = std::move(bytes)]() mutable { return std::move(bytes); };
}

}  // namespace

void log_failed_save(const std::filesystem::path& path, const Error& error) {
  log_line(fmt::format("can't save {}: {}", path.string(), error.message()));
}

void save_state_file(std::filesystem::path path, StateText render, SaveDone then) {
  if (!then) {
    then = [named = path](const Result<>& written) {
      if (!written) log_failed_save(named, written.error());
    };
  }
  queue_save(std::move(path), std::move(render), std::move(then));
}

void save_state_file(std::filesystem::path path, std::string bytes, SaveDone then) {
  save_state_file(std::move(path), fixed_text(std::move(bytes)), std::move(then));
}

boost::asio::awaitable<Result<>> save_state_file_reported(std::filesystem::path path, StateText render) {
  auto initiate = [path = std::move(path), render = std::move(render)](auto handler) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    queue_save(std::move(path), std::move(render), [shared](const Result<>& written) {
      // Resumed on the caller's own executor, never on the pool's thread.
      auto ex = boost::asio::get_associated_executor(*shared);
      boost::asio::post(ex, [shared, written] { (*shared)(written); });
    });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result<>)>(
      std::move(initiate), boost::asio::use_awaitable);
}

boost::asio::awaitable<Result<>> save_state_file_reported(std::filesystem::path path, std::string bytes) {
  return save_state_file_reported(std::move(path), fixed_text(std::move(bytes)));
}

void flush_state_files(std::chrono::milliseconds limit) {
  auto& all = saves();
  std::unique_lock lock(all.mutex);
  all.idle.wait_for(lock, limit, [&] { return all.files.empty(); });
}

}  // namespace zelvo
