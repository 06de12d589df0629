// An update package of any content, installed over a scratch bundle: whatever it holds,
// nothing beside the bundle changes; a refused package leaves the bundle as it was, and an
// installed one holds the executable, links that stay inside it and no special files.
// The package's own executable is never run: once the path rules have passed, it is replaced
// by a script that reports the offered version.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "fuzz.hpp"
#include "update/install.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;

namespace {

// Each entry below `root` with its kind, and the bytes of regular files.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto rel = it->path().lexically_relative(root).string();
    auto status = it->symlink_status(ec);
    if (fs::is_symlink(status))
      out[rel] = "link " + fs::read_symlink(it->path(), ec).string();
    else if (fs::is_regular_file(status))
      out[rel] = "file " + zelvo::read_file(it->path()).value_or("?");
    else if (fs::is_directory(status))
      out[rel] = "folder";
    else
      out[rel] = "special";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const fs::path root = scratch_folder("install");
  const fs::path bundle = root / "apps/Zelvo.app";
  const fs::path executable = bundle / "bin/zelvo";
  std::error_code ec;
  fs::remove_all(root / "apps", ec);
  fs::remove_all(root / "outside", ec);
  fs::create_directories(executable.parent_path());
  fs::create_directories(root / "outside");
  FUZZ_CHECK(zelvo::write_file_atomic(executable, "old").has_value());
  ::chmod(executable.c_str(), 0755);
  FUZZ_CHECK(zelvo::write_file_atomic(root / "outside/keep", "keep").has_value());
  const auto before = tree(root);

  zelvo::InstallLimits limits;
  limits.on_step = [&](std::string_view step) {
    if (step != "start") return;
    auto staged = bundle.parent_path() / (".Zelvo.app.new-" + std::to_string(::getpid())) / "bin/zelvo";
    std::error_code remove_ec;
    fs::remove(staged, remove_ec);
    FUZZ_CHECK(zelvo::write_file_atomic(staged, "#!/bin/sh\necho 0.0.1-fuzz\n").has_value());
    ::chmod(staged.c_str(), 0755);
  };
  // Staged, then traded in: what the installed bundle holds once its successor has proven itself.
  auto copy = zelvo::stage_package(fuzz_text(data, size), bundle, executable, "0.0.1-fuzz", limits);
  bool installed = false;
  if (copy) {
    FUZZ_CHECK(zelvo::is_staged_name(bundle, *copy));
    installed = zelvo::trade_places(bundle, *copy, limits).has_value();
    FUZZ_CHECK(installed);
  }

  auto after = tree(root);
  // Beside the bundle: exactly what was there, and no staging or old copy left behind.
  for (const auto& [path, what] : before)
    if (!path.starts_with("apps/Zelvo.app/")) FUZZ_CHECK(after.count(path) && after[path] == what);
  for (const auto& [path, what] : after)
    FUZZ_CHECK(path == "apps" || path == "apps/Zelvo.app" || path.starts_with("apps/Zelvo.app/") || before.count(path));
  FUZZ_CHECK(after.count("apps/Zelvo.app") && after["apps/Zelvo.app"] == "folder");
  if (!installed) {
    FUZZ_CHECK(after == before);
    return 0;
  }
  struct stat st{};
  FUZZ_CHECK(::stat(executable.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR));
  auto inside = fs::canonical(bundle);
  for (const auto& [path, what] : after) {
    if (!path.starts_with("apps/Zelvo.app/")) continue;
    FUZZ_CHECK(what != "special");
    if (what.starts_with("link ")) {
      auto real = fs::weakly_canonical(root / path, ec);
      FUZZ_CHECK(!ec);
      auto [mismatch, _] = std::mismatch(inside.begin(), inside.end(), real.begin(), real.end());
      FUZZ_CHECK(mismatch == inside.end());
    }
  }
  return 0;
}
