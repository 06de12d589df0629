// The update component: fetches a channel's release manifest, downloads and verifies the
// package for this platform, with the settings of its installation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "update/fetch.hpp"
#include "update/install.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "util/error.hpp"

namespace zelvo {

struct UpdaterSettings {
  std::string base_url;    // the folder of release manifests, https, no trailing slash
  std::string public_key;  // Base64 of the minisign public-key file
  std::string ca_file;     // certificate authorities; empty: the system's trust store
  // A manifest is a few hundred bytes: one that trickles must not hold the checks for long.
  FetchLimits manifest_limits{.total = std::chrono::seconds(60), .max_bytes = 1 << 20};
  FetchLimits package_limits{.max_bytes = 512u << 20};
  InstallLimits install_limits{};

  // The build settings alone: what the desktop application uses.
  static UpdaterSettings built_in();
};

// One check's view of the component: the channel address and the running version.
class UpdateChecker {
 public:
  // Fails, before anything is fetched, without a server or key, with a malformed key or
  // with an address that is not https.
  static Result<UpdateChecker> make(const UpdaterSettings& settings, std::string endpoint, std::string running);

  // None when the manifest offers the running version (`version_differs`). Blocking.
  Result<std::optional<Release>> check() const;
  // The whole package, verified. Blocking.
  Result<std::string> download(const Release& release) const;

 private:
  UpdateChecker(const UpdaterSettings& settings, std::string endpoint, std::string running, MinisignKey key)
      : settings_(settings), endpoint_(std::move(endpoint)), running_(std::move(running)), key_(key) {}
  UpdaterSettings settings_;
  std::string endpoint_;
  std::string running_;
  MinisignKey key_;
};

// The trusted comment must name the product, the version and the platform, each once, as
// "product:zelvo version:<v> platform:<p>" among fields separated by blanks or tabs.
Result<> check_trusted_comment(std::string_view comment, std::string_view version, std::string_view platform);

// Verifies `package` against the release's signature and trusted comment.
Result<> verify_package(const MinisignKey& key, const Release& release, std::string_view package);

}  // namespace zelvo
