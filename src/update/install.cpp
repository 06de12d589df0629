// Package installation.
#include "update/install.hpp"

#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "util/log.hpp"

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
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(out, entry) != ARCHIVE_OK)
      return failure(fmt::format("can't write {}: {}", rel, archive_text(out)));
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
      if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK)
        return failure(fmt::format("can't write {}: {}", rel, archive_text(out)));
    }
    if (archive_write_finish_entry(out) != ARCHIVE_OK)
      return failure(fmt::format("can't write {}: {}", rel, archive_text(out)));
    ++entries_;
    return {};
  }

  fs::path into_;
  InstallLimits limits_;
  std::set<std::string> files_;  // regular files so far: the only targets of hard links
  std::set<std::string> links_;  // symbolic links so far: nothing may be written through them
  std::uint64_t extracted_ = 0;
  std::size_t entries_ = 0;
};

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

}  // namespace

Result<> install_package(std::string_view package, const fs::path& bundle, const fs::path& executable,
                         const InstallLimits& limits) {
  auto rel = executable.lexically_relative(bundle);
  if (rel.empty() || *rel.begin() == "..") return failure("the executable is not inside the bundle");
  const auto parent = bundle.parent_path();
  const auto name = bundle.filename().string();
  const auto staging = parent / fmt::format(".{}.new-{}", name, ::getpid());
  const auto old = parent / fmt::format(".{}.old-{}", name, ::getpid());
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::remove_all(old, ec);
  struct stat bundle_st{};
  if (::stat(bundle.c_str(), &bundle_st) != 0)
    return failure(fmt::format("can't find the application at {}", bundle.string()));
  if (::mkdir(staging.c_str(), 0700) != 0)
    return failure(Error::from_errno(errno).context(fmt::format("can't create {}", staging.string())));

  auto fail = [&](Error error) {
    fs::remove_all(staging, ec);
    return failure(std::move(error));
  };
  Extraction extraction(staging, limits);
  if (auto ok = extraction.run(package); !ok) return fail(ok.error());
  if (auto ok = check_extracted(staging, rel); !ok) return fail(ok.error());
  ::chmod(staging.c_str(), bundle_st.st_mode & 07777);

  if (auto ok = rename_path(bundle, old); !ok)
    return fail(std::move(ok.error()).context(fmt::format("can't move {} aside", bundle.string())));
  if (auto ok = rename_path(staging, bundle); !ok) {
    auto error = std::move(ok.error()).context(fmt::format("can't put the new version at {}", bundle.string()));
    if (auto back = rename_path(old, bundle); !back)
      log_line(fmt::format("update: can't put the old version back at {}: {}", bundle.string(), back.error().detail()));
    return fail(std::move(error));
  }
  fs::remove_all(old, ec);
  if (ec) log_line(fmt::format("update: can't remove the old version at {}: {}", old.string(), ec.message()));
  return {};
}

}  // namespace zelvo
