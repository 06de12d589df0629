// Package installation and what an installation cut short leaves behind.
#include "update/install.hpp"
#include "update/previous.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "update/watcher.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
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
    if (archive_entry_filetype(entry) == AE_IFDIR) perm |= 0700;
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

// A free port on 127.0.0.1 for the trial start to serve on.
Result<std::uint16_t> free_port() {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return errno_failure();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return errno_failure();
  return ntohs(addr.sin_port);
}

// The new version started from its new folder as the next start would, but on a data folder
// and port of its own, without a window and without updates: it must serve its page or say
// it has started within `limit`, and is stopped then.
Result<> check_trial_start(const fs::path& exe, std::chrono::milliseconds limit) {
  auto port = free_port();
  if (!port) return failure(std::move(port.error()).context("can't find a port to try the new version on"));
  std::string scratch = (fs::temp_directory_path() / "zelvo-trial-XXXXXX").string();
  if (!::mkdtemp(scratch.data())) return failure(Error::from_errno(errno).context("can't make a folder to try the new version in"));
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove{scratch};
  auto pipe = make_pipe();
  if (!pipe) return failure(pipe.error());
  // None of this copy's own settings: the trial must not reach its data, port or test hooks.
  std::vector<std::string> env;
  for (auto& entry : current_environment())
    if (!entry.starts_with("ZELVO_") && !entry.starts_with("QT_QPA_PLATFORM=") && !entry.starts_with("XDG_CONFIG_HOME="))
      env.push_back(std::move(entry));
  env.push_back("ZELVO_DATA_DIR=" + scratch);
  env.push_back("XDG_CONFIG_HOME=" + scratch);  // the window's kept size and place are the user's
  env.push_back(fmt::format("ZELVO_PORT={}", *port));
  env.push_back("ZELVO_UPDATE=off");
  env.push_back(fmt::format("{}=1", kStartWatchVariable));  // its standard output is the pipe
  env.push_back("QT_QPA_PLATFORM=offscreen");
  ChildSpec spec{.program = exe.string(), .args = {}, .env = std::move(env), .cwd = scratch};
  auto child = spawn_child(spec, ChildStdio{.in = -1, .out = pipe->write.get(), .err = -1, .own_group = true});
  if (!child) return failure(std::move(child.error()).context("the new version does not start"));
  pipe->write.reset();
  UniqueFd pidfd = open_pidfd(*child);
  auto outcome = wait_for_start(pipe->read.get(), *child->id(), pidfd.get(), limit, *port);
  if (outcome != StartOutcome::ended) {
    (void)child->signal(SIGTERM);
    for (int i = 0; i < 30; ++i) {
      auto ended = child->try_wait();
      if (!ended || *ended) break;
      ::usleep(100'000);
    }
    if (!child->reaped()) (void)child->kill();
  }
  (void)child->wait();
  switch (outcome) {
    case StartOutcome::started:
    case StartOutcome::serving: return {};
    case StartOutcome::ended: return failure("the new version does not start: it ended before it had started");
    case StartOutcome::timed_out:
      return failure(fmt::format("the new version does not start: it had not started after {} seconds",
                                 std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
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

enum class Previous { remove, keep };

// The installation; with Previous::keep the replaced bundle stays and its path is the result.
Result<fs::path> install(std::string_view package, const fs::path& bundle, const fs::path& executable,
                         std::string_view version, const InstallLimits& limits, Previous previous) {
  auto rel = executable.lexically_relative(bundle);
  if (rel.empty() || *rel.begin() == "..") return failure("the executable is not inside the bundle");
  // The folders beside the bundle are named for the process: a second installation at the same
  // time (a quit during one asked for) would remove the first one's work.
  static std::atomic<bool> installing{false};
  if (installing.exchange(true)) return failure("an installation is already running");
  struct Done {
    ~Done() { installing = false; }
  } done;
  auto step = [&limits](std::string_view name) { report_step(limits, name); };
  const auto parent = bundle.parent_path();
  const auto staging = beside(bundle, "new", ::getpid());
  const auto old = beside(bundle, "old", ::getpid());
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::remove_all(old, ec);
  struct stat bundle_st{};
  if (::stat(bundle.c_str(), &bundle_st) != 0)
    return failure(fmt::format("can't find the application at {}", bundle.string()));
  if (auto ok = check_removable(bundle); !ok) return failure(ok.error());
  step("extract");
  if (::mkdir(staging.c_str(), 0700) != 0)
    return failure(Error::from_errno(errno).context(fmt::format("can't create {}", staging.string())));

  auto fail = [&](Error error) {
    fs::remove_all(staging, ec);
    return failure(std::move(error));
  };
  Extraction extraction(staging, limits);
  if (auto ok = extraction.run(package); !ok) return fail(ok.error());
  step("check");
  if (auto ok = check_extracted(staging, rel); !ok) return fail(ok.error());
  ::chmod(staging.c_str(), bundle_st.st_mode & 07777);
  step("start");
  if (auto ok = answers_version(staging / rel, version, limits.start_limit, "the new version"); !ok)
    return fail(ok.error());
  if (limits.trial_start_limit.count() > 0) {
    step("trial");
    if (auto ok = check_trial_start(staging / rel, limits.trial_start_limit); !ok) return fail(ok.error());
  }

  // The new bundle's content and names reach the disk before the exchange makes them the
  // application, so a power cut after it finds a whole new version, not empty files.
  step("sync");
  if (auto ok = sync_tree(staging); !ok) return fail(ok.error());
  if (auto ok = sync_path(parent, true); !ok) return fail(ok.error());
  step("swap");
  auto exchanged = exchange_folders(staging, bundle);
  if (!exchanged)
    return fail(std::move(exchanged.error()).context(fmt::format("can't put the new version at {}", bundle.string())));
  if (*exchanged) {
    step("set aside");
    if (auto ok = rename_path(staging, old); !ok) {
      // The new bundle is in place; the old one goes at the next start.
      log_line(fmt::format("update: can't move the old version aside: {}", ok.error().detail()));
      (void)sync_path(parent, true);
      return fs::path();
    }
  } else {
    // No exchange here: two renames, with a moment between them where the path is empty.
    if (auto ok = rename_path(bundle, old); !ok)
      return fail(std::move(ok.error()).context(fmt::format("can't move {} aside", bundle.string())));
    if (auto ok = rename_path(staging, bundle); !ok) {
      auto error = std::move(ok.error()).context(fmt::format("can't put the new version at {}", bundle.string()));
      if (auto back = rename_path(old, bundle); !back)
        log_line(fmt::format("update: can't put the old version back at {}: {}", bundle.string(), back.error().detail()));
      return fail(std::move(error));
    }
  }
  // Until the folder is synced the exchange itself may be undone by a power cut; either way
  // one whole version is at the bundle's path.
  if (auto ok = sync_path(parent, true); !ok)
    log_line(fmt::format("update: {}", ok.error().detail()));
  if (previous == Previous::keep) return old;
  step("remove");
  fs::remove_all(old, ec);
  if (ec) log_line(fmt::format("update: can't remove the old version at {}: {}", old.string(), ec.message()));
  return fs::path();
}

}  // namespace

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

Result<> install_package(std::string_view package, const fs::path& bundle, const fs::path& executable,
                         std::string_view version, const InstallLimits& limits) {
  auto done = install(package, bundle, executable, version, limits, Previous::remove);
  if (!done) return failure(done.error());
  return {};
}

Result<fs::path> install_package_keeping_previous(std::string_view package, const fs::path& bundle,
                                                  const fs::path& executable, std::string_view version,
                                                  const InstallLimits& limits) {
  return install(package, bundle, executable, version, limits, Previous::keep);
}

Result<> put_previous_back(const fs::path& bundle, const fs::path& previous) {
  const auto parent = bundle.parent_path();
  auto exchanged = exchange_folders(previous, bundle);
  if (!exchanged)
    return failure(std::move(exchanged.error()).context(fmt::format("can't put the previous version back at {}", bundle.string())));
  fs::path failed = previous;
  if (!*exchanged) {
    failed = beside(bundle, "new", ::getpid());
    if (auto ok = rename_path(bundle, failed); !ok)
      return failure(std::move(ok.error()).context(fmt::format("can't move {} aside", bundle.string())));
    if (auto ok = rename_path(previous, bundle); !ok) {
      auto error = std::move(ok.error()).context(fmt::format("can't put the previous version back at {}", bundle.string()));
      (void)rename_path(failed, bundle);
      return failure(std::move(error));
    }
  }
  (void)sync_path(parent, true);
  std::error_code ec;
  fs::remove_all(failed, ec);
  if (ec) log_line(fmt::format("update: can't remove the version that did not start at {}: {}", failed.string(), ec.message()));
  (void)sync_path(parent, true);
  return {};
}

void remove_previous(const fs::path& previous) {
  std::error_code ec;
  fs::remove_all(previous, ec);
  if (ec) log_line(fmt::format("update: can't remove the previous version at {}: {}", previous.string(), ec.message()));
  (void)sync_path(previous.parent_path(), true);
}

void remove_install_leftovers(const fs::path& bundle) { remove_install_leftovers(bundle, false); }

void remove_install_leftovers(const fs::path& bundle, bool keep_own, const std::optional<fs::path>& kept) {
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
    // Ours is from before a restart (the process id stays across it), unless the restart's
    // watcher still needs it to go back to; a live process's is busy.
    if (pid == ::getpid() ? keep_own : (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);
    if (remove_ec)
      log_line(fmt::format("update: can't remove {}: {}", it->path().string(), remove_ec.message()));
  }
}

}  // namespace zelvo
