// What a kill cannot show of the atomic write: that the new content is synced before the rename
// puts it in place, and the folder after. This binary's own fsync and fdatasync record each
// call (the file synced, its size, what the target held then) and pass it on to the kernel.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/files.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;

namespace {

struct Sync {
  fs::path path;
  bool folder;
  off_t size;
  std::optional<std::string> target_then;  // what the file being written held at the sync
};

std::mutex recording_mutex;  // guards the two below
std::optional<fs::path> recording_target;
std::vector<Sync> recorded;

void record(int fd) {
  std::lock_guard lock(recording_mutex);
  if (!recording_target) return;
  std::error_code ec;
  auto path = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), ec);
  struct stat st{};
  if (ec || ::fstat(fd, &st) != 0) return;
  auto then = zelvo::read_file(*recording_target);
  recorded.push_back({path, S_ISDIR(st.st_mode), st.st_size, then ? std::optional(*then) : std::nullopt});
}

}  // namespace

extern "C" int fsync(int fd) {
  record(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  record(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

TEST(AtomicWrite, SyncsTheNewContentBeforeTheRenameAndTheFolderAfter) {
  zelvo::testing::TempFolder dir("zelvo-sync-");
  const auto target = dir.path / "state.json";
  ASSERT_TRUE(zelvo::write_file_atomic(target, "old"));
  const std::string next = "{\n  \"new\": true\n}\n";
  {
    std::lock_guard lock(recording_mutex);
    recording_target = target;
    recorded.clear();
  }
  auto written = zelvo::write_file_atomic(target, next);
  std::vector<Sync> syncs;
  {
    std::lock_guard lock(recording_mutex);
    recording_target.reset();
    syncs = std::move(recorded);
  }
  ASSERT_TRUE(written) << written.error().detail();
  ASSERT_EQ(zelvo::read_file(target).value_or(""), next);

  std::string seen;
  for (const auto& s : syncs) seen += s.path.string() + (s.folder ? " (folder)" : "") + "; ";
  // The temporary file, beside the target, whole, while the target still held the old content.
  auto file = std::find_if(syncs.begin(), syncs.end(), [&](const Sync& s) {
    return !s.folder && s.path.parent_path() == dir.path && s.path != target;
  });
  ASSERT_NE(file, syncs.end()) << "no sync of the new content before the rename; synced: " << seen;
  EXPECT_EQ(file->size, static_cast<off_t>(next.size()));
  EXPECT_EQ(file->target_then, std::optional<std::string>("old"));
  // Then the folder, once the rename is in it.
  auto folder = std::find_if(file, syncs.end(), [&](const Sync& s) { return s.folder && s.path == dir.path; });
  ASSERT_NE(folder, syncs.end()) << "no sync of the folder after the rename; synced: " << seen;
  EXPECT_EQ(folder->target_then, std::optional<std::string>(next));
}
