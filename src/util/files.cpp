// Whole-file reading and crash-safe writing.
#include "util/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zelvo {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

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
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return errno_failure();
  return read_all(f.fd, std::string().max_size());
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return errno_failure();
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return errno_failure();
  if (!S_ISREG(st.st_mode)) return failure("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return failure(fmt::format("larger than {} bytes", max_bytes));
  return read_all(f.fd, max_bytes);
}

Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  // A name of its own for each write, since two writes of one file may run at once; it ends
  // in ".tmp-<pid>" so that a start can tell the leftovers of a killed process.
  static std::atomic<unsigned> writes{0};
  auto tmp = path;
  tmp += fmt::format(".{}.tmp-{}", writes++, ::getpid());
  {
    // The user's settings and prompt: nobody else's to read.
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (f.fd < 0) return errno_failure();
    auto written = write_all(f.fd, bytes);
    if (written && ::fsync(f.fd) != 0) written = errno_failure();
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
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

Result<> create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.empty() || std::filesystem::is_directory(path, ec)) return {};
  if (auto parent = path.parent_path(); parent != path) {
    if (auto made = create_folders(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno_failure();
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

}  // namespace zelvo
