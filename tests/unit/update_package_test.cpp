// The update package: minisign signatures made by the real tool, the release manifest, and
// installing archives, hostile ones included.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "update/install.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/updater.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/scope_exit.hpp"
#include "temp_folder.hpp"

using namespace zelvo;
using namespace std::string_literals;
namespace fs = std::filesystem;
using zelvo::testing::TempFolder;

namespace {

// Uses EXPECT, as ASSERT can't be used in a function that returns a value. A missing file marks
// the test failed and gives an empty string, so the caller goes on.
std::string must_read(const fs::path& p) {
  auto text = read_file(p);
  EXPECT_TRUE(text) << p;
  return text ? *text : std::string();
}

// A key pair made by Debian's minisign for this test, and signatures by it.
struct Signer {
  // Each Signer has a folder of its own, so two in one test have different key pairs and neither
  // overwrites the other's files.
  TempFolder dir{"zelvo-package-"};
  explicit Signer() {
    // -W makes a secret key without a password; otherwise minisign would ask for one and the test
    // would hang or fail.
    auto cmd = fmt::format("cd '{}' && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1", dir.path.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  MinisignKey key() const { return *parse_minisign_key_file(must_read(dir.path / "key.pub")); }
  // Every call reuses "file" and "file.sig", so the signature is returned as text and stays valid
  // after the next call. The comment becomes minisign's trusted comment and stands in single
  // quotes in a shell command, so it must not hold a quote itself. legacy signs the bytes
  // themselves instead of their hash.
  std::string sign(std::string_view bytes, const std::string& comment, bool legacy = false) const {
    EXPECT_TRUE(write_file_atomic(dir.path / "file", bytes));
    auto cmd = fmt::format("cd '{}' && minisign -S {} -s key.sec -m file -x file.sig -t '{}' >/dev/null 2>&1",
                           dir.path.string(), legacy ? "-l" : "", comment);
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return must_read(dir.path / "file.sig");
  }
};

const std::string kPlatform(update_platform());
// The fields are words of the form name:value. Built for the platform of this binary, since
// verify_package compares with that one.
std::string comment_for(std::string_view version) {
  return fmt::format("timestamp:1 product:zelvo version:{} platform:{}", version, kPlatform);
}

}  // namespace

TEST(UpdateSignature, VerifiesWhatMinisignSigns) {
  // Two key pairs: other's public key is well formed but did not sign the package.
  Signer signer, other;
  // The s suffix keeps the length, so the bytes after the zero belong to the string. Through a
  // plain char pointer it would end at "package bytes", and code that stops at a zero would go
  // unnoticed.
  const std::string package = "package bytes\0with a zero"s;
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto text = signer.sign(package, comment_for("0.3.17"), legacy);
    auto sig = parse_minisign_signature(text);
    ASSERT_TRUE(sig) << sig.error().detail();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_TRUE(verify_minisign(signer.key(), *sig, package));

    // One flipped bit in the content is enough to be refused.
    std::string tampered = package;
    tampered[3] ^= 1;
    EXPECT_FALSE(verify_minisign(signer.key(), *sig, tampered));
    EXPECT_FALSE(verify_minisign(other.key(), *sig, package));
    // The trusted comment is signed too. That matters because verify_package takes product,
    // version and platform from it.
    auto edited = *sig;
    edited.trusted_comment.back() ^= 1;
    EXPECT_FALSE(verify_minisign(signer.key(), edited, package));
    // The same signature bytes under the other algorithm's name do not pass either.
    auto switched = *sig;
    switched.prehashed = !switched.prehashed;
    EXPECT_FALSE(verify_minisign(signer.key(), switched, package));
  }
}

TEST(UpdateSignature, PackageMustNameProductVersionAndPlatform) {
  Signer signer;
  const std::string package = "bytes";
  Release release{"0.3.17", std::nullopt, "https://x/p.tar.gz", ""};
  // Each comment is signed for real, so whether a case passes depends on what the comment says and
  // not on the signature.
  struct Case {
    std::string comment;
    bool ok;
  };
  // Order and kind of white space don't matter, as the second case shows with tabs. Versions must
  // be equal, not merely begin alike: 0.3.1 is a prefix of 0.3.17 and is refused. A field that is
  // missing is refused, and so is one given twice, even with the same value.
  const Case cases[] = {
      {comment_for("0.3.17"), true},
      {fmt::format("product:zelvo\tplatform:{}\tversion:0.3.17", kPlatform), true},
      {comment_for("0.3.18"), false},
      {comment_for("0.3.1"), false},
      {"timestamp:1 product:zelvo version:0.3.17 platform:os-none", false},
      {fmt::format("product:other version:0.3.17 platform:{}", kPlatform), false},
      {fmt::format("version:0.3.17 platform:{}", kPlatform), false},
      {comment_for("0.3.17") + " version:0.3.17", false},
      {"", false},
  };
  for (const auto& c : cases) {
    release.signature = signer.sign(package, c.comment);
    EXPECT_EQ(verify_package(signer.key(), release, package).has_value(), c.ok) << c.comment;
  }
  // Texts that can't be parsed as a signature have to come back as a failure. The second has the
  // four lines of one, but far too few bytes in them.
  for (auto garbage : {"", "untrusted comment: x\nRUQ=\ntrusted comment: y\nAAAA\n", "not a signature at all"}) {
    release.signature = garbage;
    EXPECT_FALSE(verify_package(signer.key(), release, package)) << garbage;
  }
}

TEST(UpdateSignature, KeySettingIsBase64OfTheKeyFile) {
  Signer signer;
  auto file = must_read(signer.dir.path / "key.pub");
  std::string base64;
  {
    // A small encoder is enough here: the tool's own text is what the build setting holds.
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    // Three bytes make 24 bits, written as four digits of six bits from the top: "unt" is
    // 0x756e74, digits 29, 22, 57 and 52, so "dW50". The casts matter where char is signed: a byte
    // above 0x7f would otherwise turn negative and spill ones into the higher bits.
    for (; i + 2 < file.size(); i += 3) {
      unsigned v = (unsigned char)file[i] << 16 | (unsigned char)file[i + 1] << 8 | (unsigned char)file[i + 2];
      for (int s = 18; s >= 0; s -= 6) base64 += digits[(v >> s) & 63];
    }
    // One byte left gives two digits and "==", two give three digits and "=". The byte "A" alone
    // becomes "QQ==". Nothing is added when the length is a multiple of three.
    if (i < file.size()) {
      unsigned v = (unsigned char)file[i] << 16 | (i + 1 < file.size() ? (unsigned char)file[i + 1] << 8 : 0);
      base64 += digits[(v >> 18) & 63];
      base64 += digits[(v >> 12) & 63];
      base64 += i + 1 < file.size() ? digits[(v >> 6) & 63] : '=';
      base64 += '=';
    }
  }
  auto key = parse_minisign_key_setting(base64);
  ASSERT_TRUE(key) << key.error().detail();
  // Both ways to the key, through the setting and straight from the file, must agree.
  EXPECT_EQ(key->key, signer.key().key);
  for (auto bad : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"})
    EXPECT_FALSE(parse_minisign_key_setting(bad)) << bad;
  // The build's own key is well formed.
  EXPECT_TRUE(parse_minisign_key_setting(UpdaterSettings::built_in().public_key));
}

TEST(UpdateManifest, StrictReader) {
  // Fixes the platform, so the result does not depend on the machine the test runs on.
  auto manifest = [](std::string_view body) { return parse_manifest(body, "linux-x86_64"); };
  // A field the reader doesn't know is passed over, and an incomplete entry for another platform
  // does no harm.
  auto full = manifest(R"({"version":"0.3.17","notes":"Faster.","future":1,
    "platforms":{"linux-x86_64":{"url":"https://h/p.tar.gz","signature":"sig"},"darwin-aarch64":{}}})");
  ASSERT_TRUE(full) << full.error().detail();
  EXPECT_EQ(full->version, "0.3.17");
  EXPECT_EQ(full->notes, "Faster.");
  EXPECT_EQ(full->url, "https://h/p.tar.gz");
  EXPECT_EQ(full->signature, "sig");
  // Notes that are null count as absent. The url "u" passes, so this reader checks that it is a
  // string, not that it is an address.
  auto bare = manifest(R"({"version":"1.0.0","notes":null,"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->notes, std::nullopt);
  // Refused are a version that is no string or has two parts instead of three, notes of a wrong
  // type, a missing platform, url or signature, and text after the object. A name given twice is
  // refused at both levels: parsers differ in which of the two values they keep, so the manifest
  // would mean different things to different readers.
  for (auto bad : {
           "", "[]", "{}", R"({"version":"0.3.17"})",
           R"({"version":"0.3","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
           R"({"version":3,"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
           R"({"version":"0.3.17","notes":5,"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
           R"({"version":"0.3.17","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
           R"({"version":"0.3.17","platforms":{"linux-x86_64":{"url":"u"}}})",
           R"({"version":"0.3.17","platforms":{"linux-x86_64":{"url":1,"signature":"s"}}})",
           R"({"version":"0.3.17","version":"9.9.9","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
           R"({"version":"0.3.17","platforms":{"linux-x86_64":{"url":"u","url":"v","signature":"s"}}})",
           R"({"version":"0.3.17","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}} trailing)",
       })
    EXPECT_FALSE(manifest(bad)) << bad;
}

namespace {

// An entry of a test archive.
struct Entry {
  std::string path;
  int type = AE_IFREG;
  std::string content;  // a file's bytes, or a link's target
  int mode = 0644;
  // The type stays AE_IFREG for a hard link; this flag makes tar_gz read content as the target's
  // path and write no data.
  bool hardlink = false;
};

// Writes the entries in the given order and passes their paths, modes and types on unchanged, so a
// test can build archives that an ordinary tar run would not produce.
std::string tar_gz(const std::vector<Entry>& entries) {
  // The finished archive has to fit in this 1 MiB. The largest test file is itself 1 MiB, but of
  // repeating text, which gzip shrinks to a small part.
  std::string out(1 << 20, '\0');
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    // Asked first, because a hard link also has the type of a regular file and would otherwise get
    // a size and data.
    if (e.hardlink) {
      archive_entry_set_hardlink(entry, e.content.c_str());
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.content.c_str());
    } else if (e.type == AE_IFREG) {
      // The size belongs to the header, so it has to be set before the header is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && !e.hardlink) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes out what gzip still holds and the end of the archive. The count in used is
  // final after that, so the cut to size comes last.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// The executables of the two versions: each answers "--version" as a real one does.
const std::string kOldExe = "#!/bin/sh\necho 0.3.16\n";
const std::string kNewExe = "#!/bin/sh\necho 0.3.17\n";

// An installed bundle: Zelvo.app/bin/zelvo, version 0.3.16.
struct Installed {
  // Declared first, as bundle and exe are built from it. The bundle sits one level down, so the
  // copies an installation makes beside it land in this folder as well and are removed with it.
  TempFolder dir{"zelvo-package-"};
  fs::path bundle = dir.path / "Zelvo.app";
  fs::path exe = bundle / "bin/zelvo";
  Installed() {
    fs::create_directories(exe.parent_path());
    EXPECT_TRUE(write_file_atomic(exe, kOldExe));
    fs::permissions(exe, fs::perms::owner_all);
  }
  // Only the bundle itself beside it: no staging or old copy is left.
  std::vector<std::string> folder() const {
    // The order is whatever the file system gives, so a test that expects more than one name sorts
    // the list first.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
    return names;
  }
};

// The smallest content that installs: paths are relative to the bundle, and the file must be
// executable and print the version that install() asks for.
const Entry kExe{"bin/zelvo", AE_IFREG, kNewExe, 0755};

// Staged, then traded in at once, as after a first start that proved it.
Result<> install(std::string_view package, const Installed& app, const InstallLimits& limits = {}) {
  // An error in staging is passed on and the trade is not tried. Both halves get the same limits,
  // so one on_step callback sees the steps of both. "0.3.17" is what kNewExe prints.
  auto staged = stage_package(package, app.bundle, app.exe, "0.3.17", limits);
  if (!staged) return failure(staged.error());
  return trade_places(app.bundle, *staged, limits);
}

}  // namespace

TEST(UpdateInstall, ReplacesTheBundleAndRemovesTheOldOne) {
  Installed app;
  // A file the package doesn't have: it shows below that the bundle is replaced as a whole and not
  // merged with the new files.
  ASSERT_TRUE(write_file_atomic(app.bundle / "stale.txt", "gone after the swap"));
  auto package = tar_gz({{"./", AE_IFDIR, "", 0755}, {"./bin", AE_IFDIR, "", 0755}, {"./" + kExe.path, AE_IFREG, kNewExe, 04755},
                         {"lib/data.txt", AE_IFREG, "d"}, {"lib/link", AE_IFLNK, "../bin/zelvo"},
                         {"lib/same", AE_IFREG, "lib/later", 0644, true}, {"lib/later", AE_IFREG, "l"}});
  // The hard link above names a file the archive has not held yet: refused.
  EXPECT_FALSE(install(package, app));
  // The refusal comes in the middle of unpacking, after the new executable was read, and the old
  // one still has to be in place.
  EXPECT_EQ(must_read(app.exe), kOldExe);

  package = tar_gz({{"./", AE_IFDIR, "", 0755}, {"./" + kExe.path, AE_IFREG, kNewExe, 04755}, {"lib/data.txt", AE_IFREG, "d"},
                    {"lib/link", AE_IFLNK, "../bin/zelvo"}, {"lib/same", AE_IFREG, "lib/data.txt", 0644, true}});
  auto ok = install(package, app);
  ASSERT_TRUE(ok) << ok.error().detail();
  EXPECT_EQ(must_read(app.exe), kNewExe);
  // Read through the symbolic link, whose target is relative to lib, so this also shows that the
  // link arrived and leads to the new executable.
  EXPECT_EQ(must_read(app.bundle / "lib/link"), kNewExe);
  EXPECT_EQ(must_read(app.bundle / "lib/same"), "d");
  EXPECT_FALSE(fs::exists(app.bundle / "stale.txt"));
  struct stat st{};
  ASSERT_EQ(::stat(app.exe.c_str(), &st), 0);
  // The package asks for 04755. The mask 07777 keeps the special bits in the comparison, so 0755
  // means they are gone.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-user-id bits are dropped";
  EXPECT_EQ(app.folder(), std::vector<std::string>{"Zelvo.app"});
}

TEST(UpdateInstall, ASecondInstallationWhileOneRunsIsRefusedAndLeavesItWhole) {
  Installed app;
  const auto package = tar_gz({kExe, {"lib/data.txt", AE_IFREG, "d"}});
  // Two layers: an empty optional means the step "start" was never reached, a failed Result inside
  // it means the second installation was refused.
  std::optional<Result<>> second;
  InstallLimits limits;
  // Runs inside the first installation, whose copy is unpacked by then. The test for second keeps
  // it to one attempt, and the inner install gets the default limits, so it does not come back
  // here.
  limits.on_step = [&](std::string_view step) {
    if (step == "start" && !second) second = install(package, app);
  };
  auto first = install(package, app, limits);
  ASSERT_TRUE(first) << first.error().detail();
  ASSERT_TRUE(second.has_value());
  // Both run in one process and would use the same name for the staged copy, as the name carries
  // the process id. The refusal must therefore come before anything is cleared or written.
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().message(), "an installation is already running");
  EXPECT_EQ(must_read(app.exe), kNewExe);
  EXPECT_EQ(must_read(app.bundle / "lib/data.txt"), "d");
  EXPECT_EQ(app.folder(), std::vector<std::string>{"Zelvo.app"});
  // And once it is done, the next one runs.
  EXPECT_TRUE(install(package, app));
}

TEST(UpdateInstall, HostilePackagesLeaveTheBundleUnchanged) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  };
  // Most cases begin with a good executable, so that the entry after it is the reason for the
  // refusal and not a missing program. The last three are about the executable itself.
  const Case cases[] = {
      {"dot-dot", {kExe, {"bin/../../escape.txt", AE_IFREG, "x"}}},
      {"dot-dot at the start", {kExe, {"../escape.txt", AE_IFREG, "x"}}},
      {"absolute path", {kExe, {"/tmp/zelvo-escape.txt", AE_IFREG, "x"}}},
      {"link out of the bundle", {kExe, {"lib/out", AE_IFLNK, "../../.."}}},
      {"absolute link", {kExe, {"lib/etc", AE_IFLNK, "/etc"}}},
      {"writing through a link", {kExe, {"lib", AE_IFLNK, "bin"}, {"lib/x", AE_IFREG, "x"}}},
      {"hard link out", {kExe, {"bin/passwd", AE_IFREG, "/etc/passwd", 0644, true}}},
      {"FIFO", {kExe, {"bin/pipe", AE_IFIFO, ""}}},
      {"device", {kExe, {"bin/dev", AE_IFCHR, ""}}},
      {"no executable", {{"bin/other", AE_IFREG, "x", 0755}}},
      {"executable not executable", {{"bin/zelvo", AE_IFREG, "x", 0644}}},
      {"executable is a link out", {{"bin/zelvo", AE_IFLNK, "/bin/sh"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new bundle for each case, so that damage done by one can't be blamed on the next.
    Installed app;
    auto result = install(tar_gz(c.entries), app);
    EXPECT_FALSE(result);
    EXPECT_EQ(must_read(app.exe), kOldExe);
    EXPECT_EQ(app.folder(), std::vector<std::string>{"Zelvo.app"});
    // Unpacking happens in a folder beside the bundle, so "bin/../../escape.txt" would end up
    // exactly here if it were followed.
    EXPECT_FALSE(fs::exists(app.dir.path / "escape.txt"));
  }
  EXPECT_FALSE(fs::exists("/tmp/zelvo-escape.txt"));

  Installed app;
  // Empty input, plain text, and the first 40 bytes of a good archive, which begins correctly and
  // then breaks off.
  for (std::string junk : {std::string(), std::string("not an archive"), tar_gz({kExe}).substr(0, 40)}) {
    EXPECT_FALSE(install(junk, app));
    EXPECT_EQ(must_read(app.exe), kOldExe);
  }
  // The executable has 22 bytes and fits under 1024; the 4096 bytes of the second file take the
  // sum over the limit. What was unpacked before that must be gone too.
  EXPECT_FALSE(install(tar_gz({kExe, {"big", AE_IFREG, std::string(4096, 'x')}}), app,
                       InstallLimits{.max_extracted_bytes = 1024}));
  EXPECT_EQ(app.folder(), std::vector<std::string>{"Zelvo.app"});
}

// The archive library refuses ".." too, which hides the installer's own check; this binary's
// own archive_write_disk_set_options can leave the library's check out.
namespace {
// True for every test but one, which turns it off for its own duration.
bool library_refuses_dot_dot = true;
}

// A function defined in the program comes before one of the same name in a shared library, so the
// installer's call arrives here. This needs libarchive to be linked as a shared library and the
// signature to match its own.
extern "C" int archive_write_disk_set_options(struct archive* a, int flags) {
  using Real = int (*)(struct archive*, int);
  // RTLD_NEXT looks for the name after this binary, which finds the library's function; a call by
  // name would come back here without end. Static, so the lookup is done once.
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "archive_write_disk_set_options"));
  // Takes out this one flag and leaves the others, so links and absolute paths are still handled
  // as the installer asked.
  if (!library_refuses_dot_dot) flags &= ~ARCHIVE_EXTRACT_SECURE_NODOTDOT;
  return real(a, flags);
}

TEST(UpdateInstall, DotDotIsRefusedByTheInstallerItself) {
  library_refuses_dot_dot = false;
  // Also runs when an ASSERT below leaves the test early, so later tests in the same process get
  // the library's check back.
  ScopeExit restore([] { library_refuses_dot_dot = true; });
  for (const char* path : {"bin/../../escape.txt", "../escape.txt", "./../escape.txt"}) {
    SCOPED_TRACE(path);
    Installed app;
    auto result = install(tar_gz({kExe, {path, AE_IFREG, "x"}}), app);
    ASSERT_FALSE(result);
    // The text is checked because a refusal alone could have another cause; these words are the
    // installer's own.
    EXPECT_TRUE(result.error().message().starts_with("the package holds a path with \"..\"")) << result.error().message();
    EXPECT_FALSE(fs::exists(app.dir.path / "escape.txt"));
    EXPECT_EQ(must_read(app.exe), kOldExe);
    EXPECT_EQ(app.folder(), std::vector<std::string>{"Zelvo.app"});
  }
}

TEST(UpdateInstall, ANewVersionThatDoesNotStartLeavesTheOldOne) {
  struct Case {
    const char* what;
    std::string exe;
    const char* reason;
    // A case that names no limit keeps the installer's default.
    std::chrono::milliseconds limit = InstallLimits{}.start_limit;
  };
  // The literal is split after \x7f because "E" is a hexadecimal digit and would be read as part
  // of the escape. A script whose interpreter is missing gives "No such file", though the script
  // itself exists. The program that exits 1 prints the right version first, so the output alone
  // does not count. "exec" puts sleep in the shell's place, so ending the child ends the sleep as
  // well.
  const Case cases[] = {
      {"not a program", "\x7f" "ELF but nothing more", "the new version does not start: Exec format error"},
      {"a missing interpreter", "#!/nonexistent/sh\necho 0.3.17\n", "the new version does not start: No such file or directory"},
      {"a program that exits 1", "#!/bin/sh\necho 0.3.17\nexit 1\n", "the new version does not start: it exited with code 1"},
      {"a program killed by a signal", "#!/bin/sh\nkill -9 $$\n", "the new version does not start: it ended by signal 9"},
      {"another version", "#!/bin/sh\necho 0.3.18\n", "the new version says it is \"0.3.18\", not 0.3.17"},
      {"a program that never answers", "#!/bin/sh\nexec sleep 600\n", "the new version does not start: deadline has elapsed",
       std::chrono::milliseconds(500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installed app;
    // The mode is 0755 in each case, so the package passes the check for an executable and fails
    // when it is started.
    auto result = install(tar_gz({{"bin/zelvo", AE_IFREG, c.exe, 0755}}), app, InstallLimits{.start_limit = c.limit});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), c.reason);
    EXPECT_EQ(must_read(app.exe), kOldExe);
    EXPECT_EQ(app.folder(), std::vector<std::string>{"Zelvo.app"});
  }
}

namespace {

// What "<exe> --version" prints, or why it did not.
std::string version_of(const fs::path& exe) {
  // A failure becomes text instead of stopping the test, so the comparison in the caller shows
  // what went wrong. The output keeps its line feed, hence "0.3.16\n" in the cases below.
  auto run = run_captured_blocking(ChildSpec{.program = exe.string(), .args = {"--version"}}, std::chrono::seconds(60));
  if (!run) return run.error().detail();
  return run->status.success() ? run->out : fmt::format("exit {}", run->status.code);
}

// The id counts as gone only after waitpid: until then the ended child is a zombie and its id
// still exists. The child leaves by _exit, so it runs none of the exit handlers inherited from the
// test binary.
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace

// The installation is killed as each of its steps begins: what is at the bundle's path is a
// whole bundle, old or new, that starts, and the next start clears what the kill left.
TEST(UpdateInstall, AKillAtAnyStepLeavesAWholeBundleThatStarts) {
  struct Case {
    const char* step;  // nullptr: not killed
    const char* version;
  };
  // A step is reported as it begins, so a kill at "trade" still finds the old version in place.
  // "remove" comes after the trade and is the first step at which the new one is there.
  const Case cases[] = {{"extract", "0.3.16\n"}, {"entry", "0.3.16\n"}, {"check", "0.3.16\n"},
                        {"start", "0.3.16\n"},   {"sync", "0.3.16\n"},  {"trade", "0.3.16\n"},
                        {"remove", "0.3.17\n"},  {nullptr, "0.3.17\n"}};
  // version.txt names the version a second time, in a file of its own, so a bundle with the
  // executable of one version and the files of the other would show.
  const auto package = tar_gz({kExe, {"share/version.txt", AE_IFREG, "0.3.17"}, {"share/more.txt", AE_IFREG, "m"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step ? c.step : "not killed");
    Installed app;
    fs::create_directories(app.bundle / "share");
    ASSERT_TRUE(write_file_atomic(app.bundle / "share/version.txt", "0.3.16"));
    // The installation runs in a child, so the kill takes the child and leaves the test. SIGKILL
    // can't be caught, so no destructor or clean-up of the installer gets to run.
    pid_t pid = ::fork();
    if (pid == 0) {
      InstallLimits limits;
      limits.on_step = [&c](std::string_view step) {
        if (c.step && step == c.step) ::raise(SIGKILL);
      };
      ::_exit(install(package, app, limits) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The way the child ended is checked as well: if no step had the expected name, it would exit
    // normally and the checks below would prove nothing about a kill.
    if (c.step) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step was never reached";
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(version_of(app.exe), c.version);
    // The file holds the version without a line feed, the program prints one.
    EXPECT_EQ(must_read(app.bundle / "share/version.txt") + "\n", c.version) << "one bundle, not a mix";
    // The child has been waited for above, so its process id is free and the copies that carry it
    // count as leftovers.
    remove_install_leftovers(app.bundle);
    EXPECT_EQ(app.folder(), std::vector<std::string>{"Zelvo.app"});
    // Asked again, since clearing the leftovers must not touch the bundle.
    EXPECT_EQ(version_of(app.exe), c.version);
  }
}

TEST(UpdateInstall, LeftoversOfEndedInstallationsGoAtStart) {
  Installed app;
  const auto dead = dead_pid();
  auto beside = [&](std::string name) { return app.dir.path / name; };
  // Three of these go: the two with the ended process's id and the one with this process's own.
  // The others differ in one point each: a process that is alive, another bundle's name, an id
  // that is no number, and a word that merely begins like "old".
  for (auto name : {fmt::format(".Zelvo.app.old-{}", dead), fmt::format(".Zelvo.app.new-{}", dead),
                    fmt::format(".Zelvo.app.old-{}", ::getpid()), std::string(".Zelvo.app.old-1"),
                    fmt::format(".Other.app.old-{}", dead), std::string(".Zelvo.app.old-x"), std::string(".Zelvo.app.older-5")}) {
    // Not empty, so a removal that handles just empty folders would leave them.
    fs::create_directories(beside(name) / "bin");
    ASSERT_TRUE(write_file_atomic(beside(name) / "bin/zelvo", "x"));
  }
  remove_install_leftovers(app.bundle);
  auto left = app.folder();
  // Sorted by bytes, to match the list below: "." comes before "Z", and "old-" before "older".
  std::sort(left.begin(), left.end());
  // Process 1 is alive: its installation may be running. Names that are not ours stay.
  EXPECT_EQ(left, (std::vector<std::string>{fmt::format(".Other.app.old-{}", dead), ".Zelvo.app.old-1",
                                            ".Zelvo.app.old-x", ".Zelvo.app.older-5", "Zelvo.app"}));
  EXPECT_EQ(must_read(app.exe), kOldExe);
}

// A full disk, made as a small file system of this test's own.
TEST(UpdateInstall, AFullDiskIsCalledThat) {
  TempFolder dir{"zelvo-package-"};
  int report[2];
  // The child sees a file system that the parent doesn't, and its failed checks would not count in
  // the parent, so it reports what it found as text through this pipe.
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    // The new mount namespace keeps the small disk out of the rest of the system. Making "/"
    // private first is needed because mounts may otherwise be passed on to the namespace it came
    // from. Each of the calls can be refused without privileges; exit code 77 then tells the
    // parent to skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=256k") != 0)
      ::_exit(77);
    // Made after the mount, as the tmpfs covers whatever the folder held before.
    fs::create_directories(dir.path / "Zelvo.app/bin");
    if (!write_file_atomic(dir.path / "Zelvo.app/bin/zelvo", kOldExe)) ::_exit(2);
    // Four times the 256k of the disk once unpacked. The package itself stays in memory and takes
    // none of that space.
    std::string big;
    while (big.size() < (1u << 20)) big += "0123456789abcdef";
    auto result = stage_package(tar_gz({kExe, {"share/big.bin", AE_IFREG, big}}), dir.path / "Zelvo.app",
                                dir.path / "Zelvo.app/bin/zelvo", "0.3.17");
    // Three parts joined by "|": the error, the old executable's content, and the names in the
    // folder. A half-written staged copy left behind would add another name and fail the
    // comparison.
    std::string said = result ? "staged" : result.error().detail();
    said += "|" + must_read(dir.path / "Zelvo.app/bin/zelvo");
    for (const auto& e : fs::directory_iterator(dir.path)) said += "|" + e.path().filename().string();
    [[maybe_unused]] auto n = ::write(report[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buf[4096];
  // Ends when the child's end of the pipe is closed, which needs the parent's own write end to be
  // closed first, as it is above.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // If the child failed in another way, it wrote nothing, and the comparison below fails on the
  // empty text.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a small file system here";
  EXPECT_EQ(said, "can't write share/big.bin: the disk is full|" + kOldExe + "|Zelvo.app");
}

// Staging leaves the bundle as it is; only the trade puts the new version in its place.
TEST(UpdateInstall, AStagedCopyWaitsBesideTheUntouchedBundle) {
  Installed app;
  auto staged = stage_package(tar_gz({kExe, {"share/notes.txt", AE_IFREG, "new"}}), app.bundle, app.exe, "0.3.17");
  ASSERT_TRUE(staged) << staged.error().detail();
  // The name is the bundle's with a dot before it and the process id at the end.
  // remove_install_leftovers goes by the same pattern to tell whose copy it is.
  EXPECT_EQ(*staged, app.dir.path / fmt::format(".Zelvo.app.new-{}", ::getpid()));
  EXPECT_TRUE(is_staged_name(app.bundle, *staged));
  EXPECT_EQ(must_read(app.exe), kOldExe);
  // The package's share folder exists in the staged copy alone until the trade.
  EXPECT_FALSE(fs::exists(app.bundle / "share"));
  EXPECT_EQ(must_read(*staged / "bin/zelvo"), kNewExe);
  // After the trade the old bundle is gone as well, not merely moved aside, as the last check
  // shows.
  ASSERT_TRUE(trade_places(app.bundle, *staged));
  EXPECT_EQ(must_read(app.exe), kNewExe);
  EXPECT_EQ(must_read(app.bundle / "share/notes.txt"), "new");
  EXPECT_EQ(app.folder(), std::vector<std::string>{"Zelvo.app"});
}

// A folder mode in a package never reaches the installed bundle read-only to its owner: the
// next update could not empty it, and its old copy would stay beside the new one.
// Nor is any folder, listed or not, anybody else's to write, whatever the umask.
TEST(UpdateInstall, InstalledFoldersAreTheOwnersToEmptyAndNobodyElsesToWrite) {
  Installed app;
  // bin and share are listed without write permission for the owner, lib is writable for
  // everybody, and doc isn't listed at all but follows from the path of its file.
  auto package = tar_gz({{"bin", AE_IFDIR, "", 0555}, {kExe.path, AE_IFREG, kNewExe, 0555}, {"share", AE_IFDIR, "", 0500},
                         {"lib", AE_IFDIR, "", 0777}, {"doc/notes.txt", AE_IFREG, "unlisted folder"}});
  // With a usual umask such as 022 the system would take away the write bits of group and others
  // and hide a missing check. The old value is put back before the ASSERT, which may leave the
  // test.
  const mode_t umask_before = ::umask(0);
  auto ok = install(package, app);
  ::umask(umask_before);
  ASSERT_TRUE(ok) << ok.error().detail();
  // The empty name stands for the bundle's own folder.
  for (const char* dir : {"", "bin", "share", "lib", "doc"}) {
    struct stat st{};
    ASSERT_EQ(::stat((app.bundle / dir).c_str(), &st), 0);
    // The mask looks at all three bits of the owner and the write bits of the rest: 0755 gives
    // 0700 and passes, 0777 gives 0722 and 0555 gives 0500, which both fail.
    EXPECT_EQ(st.st_mode & 0722, 0700u) << "'" << dir << "': " << std::oct << (st.st_mode & 07777);
  }
  EXPECT_EQ(app.folder(), std::vector<std::string>{"Zelvo.app"});
}

// The copy that a pending update names stays through the start's clean-up, whoever's process
// id it carries; other leftovers go.
TEST(UpdateInstall, ACopyThatAPendingUpdateNamesStaysAtStart) {
  Installed app;
  // Both ids belong to ended processes, so by the usual rule both copies would go; the second
  // argument alone makes the difference.
  const auto named = app.dir.path / fmt::format(".Zelvo.app.old-{}", dead_pid());
  const auto other = app.dir.path / fmt::format(".Zelvo.app.new-{}", dead_pid());
  for (const auto& dir : {named, other}) fs::create_directories(dir / "bin");
  remove_install_leftovers(app.bundle, named);
  EXPECT_TRUE(fs::exists(named));
  EXPECT_FALSE(fs::exists(other));
}
