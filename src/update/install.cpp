// Package installation and what an installation cut short leaves behind.
#include "update/install.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/scope_exit.hpp"
#include "util/text.hpp"

namespace zelvo {

namespace fs = std::filesystem;

namespace {

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

// libarchive has no text for some failures, and a null text would throw in the formatting.
std::string_view archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? std::string_view(text) : std::string_view("no detail given");
}

// The entry's path as clean components: no empty or "." parts; absolute or ".." refused.
Result<std::vector<std::string>> clean_components(std::string_view path) {
  if (path.starts_with('/')) return failure(fmt::format("the package holds an absolute path {}", path));
  std::vector<std::string> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (part == "..") return failure(fmt::format("the package holds a path with \"..\": {}", path));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// A link's target, read from the link's folder, must stay inside the bundle.
bool link_stays_inside(std::vector<std::string> at, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  at.pop_back();  // the link's own name
  while (!target.empty()) {
    auto slash = target.find('/');
    auto part = target.substr(0, slash);
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

// True when `path` is one of `links` or lies under one.
bool through_link(const std::string& path, const std::set<std::string>& links) {
  for (const auto& link : links)
    if (path == link || (path.starts_with(link) && path[link.size()] == '/')) return true;
  return false;
}

// Lets a test see each step of an installation begin.
void report_step(const InstallLimits& limits, std::string_view name) {
  if (limits.on_step) limits.on_step(name);
}

// libarchive says "Write failed" for a full disk; say what it is.
Error write_error(const std::string& rel, archive* out) {
  int code = archive_errno(out);
  if (code == ENOSPC || code == EDQUOT) return Error(fmt::format("can't write {}: the disk is full", rel));
  return Error(fmt::format("can't write {}: {}", rel, archive_text(out)));
}

class Extraction {
 public:
  Extraction(const fs::path& into, const InstallLimits& limits) : into_(into), limits_(limits) {}

  Result<> run(std::string_view package) {
    ArchivePtr in(archive_read_new(), archive_read_free);
    ArchivePtr out(archive_write_disk_new(), archive_write_free);
    if (!in || !out) return failure("can't open the package");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
      return failure(fmt::format("the package is not a tar.gz archive: {}", archive_text(in.get())));
    for (;;) {
      archive_entry* entry = nullptr;
      int rc = archive_read_next_header(in.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) return failure(fmt::format("the package is damaged: {}", archive_text(in.get())));
      if (auto ok = extract(in.get(), out.get(), entry); !ok) return ok;
    }
    if (entries_ == 0) return failure("the package is empty");
    return {};
  }

 private:
  Result<> extract(archive* in, archive* out, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (!raw) return failure("the package holds an entry without a name");
    auto parts = clean_components(raw);
    if (!parts) return failure(parts.error());
    if (parts->empty()) return {};  // the bundle folder itself: its mode is the old bundle's
    std::string rel = join(*parts);
    if (through_link(rel, links_)) return failure(fmt::format("the package writes through a link: {}", raw));

    if (const char* hard = archive_entry_hardlink(entry)) {
      auto target = clean_components(hard);
      if (!target) return failure(target.error());
      std::string target_rel = join(*target);
      if (!files_.contains(target_rel))
        return failure(fmt::format("the package links {} to {}, which is not one of its files", raw, hard));
      archive_entry_set_hardlink(entry, (into_ / target_rel).c_str());
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG: files_.insert(rel); break;
        case AE_IFDIR: break;
        case AE_IFLNK: {
          const char* target = archive_entry_symlink(entry);
          if (!target || !link_stays_inside(*parts, target))
            return failure(fmt::format("the package holds a link out of the bundle: {} -> {}", raw, target ? target : ""));
          links_.insert(rel);
          break;
        }
        default: return failure(fmt::format("the package holds a device, FIFO or socket: {}", raw));
      }
    }
    archive_entry_set_pathname(entry, (into_ / rel).c_str());
    // A folder the owner can't write could never be emptied by the next update.
    auto perm = archive_entry_perm(entry) & 0777;
    if (archive_entry_filetype(entry) == AE_IFDIR) perm = (perm | 0700) & ~022;
    archive_entry_set_perm(entry, perm);
    if (archive_write_header(out, entry) != ARCHIVE_OK) return failure(write_error(rel, out));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      int rc = archive_read_data_block(in, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) return failure(fmt::format("the package is damaged: {}", archive_text(in)));
      extracted_ += size;
      if (extracted_ > limits_.max_extracted_bytes)
        return failure(fmt::format("the package expands to more than {} bytes", limits_.max_extracted_bytes));
      if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) return failure(write_error(rel, out));
    }
    if (archive_write_finish_entry(out) != ARCHIVE_OK) return failure(write_error(rel, out));
    ++entries_;
    report_step(limits_, "entry");
    return {};
  }

  fs::path into_;
  InstallLimits limits_;
  std::set<std::string> files_;  // regular files so far: the only targets of hard links
  std::set<std::string> links_;  // symbolic links so far: nothing may be written through them
  std::uint64_t extracted_ = 0;
  std::size_t entries_ = 0;
};

// The old bundle goes once the new one is in place: each of its folders must be one this
// process can empty, or the old copy would stay beside the new one for good.
Result<> check_removable(const fs::path& bundle) {
  std::error_code ec;
  auto can_empty = [](const fs::path& dir) -> Result<> {
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
      return failure(Error::from_errno(errno).context(fmt::format("the folder {} inside the application can't be emptied", dir.string())));
    return {};
  };
  if (auto ok = can_empty(bundle); !ok) return ok;
  for (auto it = fs::recursive_directory_iterator(bundle, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->symlink_status(ec).type() != fs::file_type::directory) continue;
    if (auto ok = can_empty(it->path()); !ok) return ok;
  }
  if (ec) return failure(fmt::format("can't look through the application at {}: {}", bundle.string(), ec.message()));
  return {};
}

// The extracted bundle must hold the executable, and every link in it must end inside it.
Result<> check_extracted(const fs::path& staging, const fs::path& executable_rel) {
  std::error_code ec;
  auto exe = staging / executable_rel;
  struct stat st{};
  if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return failure(fmt::format("the package has no executable {}", executable_rel.string()));
  auto root = fs::canonical(staging, ec);
  if (ec) return failure(fmt::format("can't check the new bundle: {}", ec.message()));
  auto inside = [&root](const fs::path& p) {
    std::error_code resolve_ec;
    auto real = fs::weakly_canonical(p, resolve_ec);
    if (resolve_ec) return false;
    auto [r, _] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    return r == root.end();
  };
  if (!inside(exe)) return failure("the package's executable lies outside it");
  for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec) && !inside(it->path()))
      return failure(fmt::format("the package holds a link out of the bundle: {}", it->path().string()));
  }
  if (ec) return failure(fmt::format("can't check the new bundle: {}", ec.message()));
  return {};
}

Result<> rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure();
  return {};
}

// Until a file and the folder naming it are synced, a power cut can leave the name with no
// content, or lose the name.
Result<> sync_path(const fs::path& path, bool folder) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return failure(Error::from_errno(errno).context(fmt::format("can't open {} to sync it", path.string())));
  int rc = ::fsync(fd);
  int code = errno;
  ::close(fd);
  if (rc != 0) return failure(Error::from_errno(code).context(fmt::format("can't write {} to the disk", path.string())));
  return {};
}

// Every file and folder of the extracted bundle, the folder itself last. Links live in their
// folder's entries, so syncing the folder keeps them.
Result<> sync_tree(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type != fs::file_type::regular && type != fs::file_type::directory) continue;
    if (auto ok = sync_path(it->path(), type == fs::file_type::directory); !ok) return ok;
  }
  if (ec) return failure(fmt::format("can't list the new bundle to sync it: {}", ec.message()));
  return sync_path(root, true);
}

// Both folders trade places in one step, so the bundle's path is never empty. False where
// the system or the file system cannot.
Result<bool> exchange_folders(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
  if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0) return true;
  if (errno == ENOTSUP || errno == EINVAL) return false;
#elif defined(RENAME_EXCHANGE)
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
#else
  return false;
#endif
  return errno_failure();
}

// ".Zelvo.app.new-<pid>" or ".Zelvo.app.old-<pid>"
fs::path beside(const fs::path& bundle, std::string_view kind, long pid) {
  return bundle.parent_path() / fmt::format(".{}.{}-{}", bundle.filename().string(), kind, pid);
}

// Folders the package does not list are made with the umask's mode: every folder of the tree
// ends as the owner's to write and empty, and nobody else's to write.
Result<> settle_folder_modes(const fs::path& root) {
  auto settle = [](const fs::path& dir) -> Result<> {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return errno_failure();
    mode_t mode = ((st.st_mode & 07777) | 0700) & ~static_cast<mode_t>(022);
    if ((st.st_mode & 07777) != mode && ::chmod(dir.c_str(), mode) != 0)
      return failure(Error::from_errno(errno).context(fmt::format("can't set the mode of {}", dir.string())));
    return {};
  };
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->symlink_status(ec).type() != fs::file_type::directory) continue;
    if (auto ok = settle(it->path()); !ok) return ok;
  }
  if (ec) return failure(fmt::format("can't look through the new bundle: {}", ec.message()));
  return settle(root);
}

}  // namespace

bool is_staged_name(const fs::path& bundle, const fs::path& path) {
  if (path.parent_path() != bundle.parent_path() || path == bundle) return false;
  const std::string name = path.filename().string();
  const std::string prefix = "." + bundle.filename().string() + ".new-";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

Result<fs::path> stage_package(std::string_view package, const fs::path& bundle, const fs::path& executable,
                               std::string_view version, const InstallLimits& limits) {
  auto rel = executable.lexically_relative(bundle);
  if (rel.empty() || *rel.begin() == "..") return failure("the executable is not inside the bundle");
  // The folders beside the bundle are named for the process: a second installation at the same
  // time (a quit during one asked for) would remove the first one's work.
  static std::atomic<bool> installing{false};
  if (installing.exchange(true)) return failure("an installation is already running");
  ScopeExit done([] { installing = false; });
  const auto parent = bundle.parent_path();
  const auto staging = beside(bundle, "new", ::getpid());
  std::error_code ec;
  fs::remove_all(staging, ec);
  struct stat bundle_st{};
  if (::stat(bundle.c_str(), &bundle_st) != 0)
    return failure(fmt::format("can't find the application at {}", bundle.string()));
  if (auto ok = check_removable(bundle); !ok) return failure(ok.error());
  report_step(limits, "extract");
  if (::mkdir(staging.c_str(), 0700) != 0)
    return failure(Error::from_errno(errno).context(fmt::format("can't create {}", staging.string())));

  auto fail = [&](Error error) {
    fs::remove_all(staging, ec);
    (void)sync_path(parent, true);
    return failure(std::move(error));
  };
  Extraction extraction(staging, limits);
  if (auto ok = extraction.run(package); !ok) return fail(ok.error());
  report_step(limits, "check");
  if (auto ok = check_extracted(staging, rel); !ok) return fail(ok.error());
  ::chmod(staging.c_str(), bundle_st.st_mode & 07777);
  if (auto ok = settle_folder_modes(staging); !ok) return fail(ok.error());
  report_step(limits, "start");
  if (auto ok = answers_version(staging / rel, version, limits.start_limit, "the new version"); !ok)
    return fail(ok.error());
  // The copy's content and name reach the disk before anything names it, so a power cut
  // finds a whole copy or none.
  report_step(limits, "sync");
  if (auto ok = sync_tree(staging); !ok) return fail(ok.error());
  if (auto ok = sync_path(parent, true); !ok) return fail(ok.error());
  return staging;
}

Result<> trade_places(const fs::path& bundle, const fs::path& staged, const InstallLimits& limits) {
  const auto parent = bundle.parent_path();
  report_step(limits, "trade");
  auto exchanged = exchange_folders(staged, bundle);
  if (!exchanged)
    return failure(std::move(exchanged.error()).context(fmt::format("can't put the new version at {}", bundle.string())));
  fs::path old = staged;
  if (!*exchanged) {
    // No exchange here: two renames, with a moment between them where the path is empty.
    old = beside(bundle, "old", ::getpid());
    std::error_code ec;
    fs::remove_all(old, ec);
    if (auto ok = rename_path(bundle, old); !ok)
      return failure(std::move(ok.error()).context(fmt::format("can't move {} aside", bundle.string())));
    if (auto ok = rename_path(staged, bundle); !ok) {
      auto error = std::move(ok.error()).context(fmt::format("can't put the new version at {}", bundle.string()));
      if (auto back = rename_path(old, bundle); !back)
        log_line(fmt::format("update: can't put the installed version back at {}: {}", bundle.string(), back.error().detail()));
      return failure(std::move(error));
    }
  }
  // Until the folder is synced a power cut may undo the trade; either way one whole version
  // is at the bundle's path.
  if (auto ok = sync_path(parent, true); !ok) log_line(fmt::format("update: {}", ok.error().detail()));
  report_step(limits, "remove");
  remove_staged(old);
  return {};
}

void remove_staged(const fs::path& copy) {
  std::error_code ec;
  fs::remove_all(copy, ec);
  if (ec) log_line(fmt::format("update: can't remove {}: {}", copy.string(), ec.message()));
  (void)sync_path(copy.parent_path(), true);
}

Result<> answers_version(const fs::path& exe, std::string_view version, std::chrono::milliseconds limit,
                         std::string_view who) {
  ChildSpec spec{.program = exe.string(), .args = {"--version"}, .env = current_environment(), .cwd = std::nullopt};
  auto run = run_captured_blocking(std::move(spec), limit);
  if (!run) return failure(std::move(run.error()).context(fmt::format("{} does not start", who)));
  if (run->status.signal != 0)
    return failure(fmt::format("{} does not start: it ended by signal {}", who, run->status.signal));
  if (run->status.code != 0)
    return failure(fmt::format("{} does not start: it exited with code {}", who, run->status.code));
  auto said = trim_space(run->out);
  if (said != version) return failure(fmt::format("{} says it is \"{}\", not {}", who, said, version));
  return {};
}

void remove_install_leftovers(const fs::path& bundle, const std::optional<fs::path>& kept) {
  const std::string prefix = "." + bundle.filename().string() + ".";
  std::error_code ec;
  for (auto it = fs::directory_iterator(bundle.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (kept && it->path().filename() == kept->filename()) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    if (!rest.starts_with("new-") && !rest.starts_with("old-")) continue;
    rest.remove_prefix(4);
    long pid = 0;
    auto [end, parse_ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (parse_ec != std::errc() || end != rest.data() + rest.size() || pid <= 0) continue;
    // Ours is from before a restart or a reboot; a live process's is busy.
    if (pid != ::getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);
    if (remove_ec)
      log_line(fmt::format("update: can't remove {}: {}", it->path().string(), remove_ec.message()));
  }
}

}  // namespace zelvo
