// The update component.
#include "update/updater.hpp"

#include <map>

#include <fmt/format.h>

#include "identity.hpp"
#include "update/version.hpp"

namespace zelvo {

// Turns a channel address into a verified package. `make` refuses unusable settings before any
// request is sent. `check` fetches the manifest and yields a release only when its version differs
// from the running one; `download` then fetches that release's package and hands it out once its
// signature and trusted comment both pass. Problems come back as failed results, and a checker
// works on its own copy of the settings.
UpdaterSettings UpdaterSettings::built_in() {
  UpdaterSettings settings;
  settings.base_url = UPDATE_BASE_URL;
  settings.public_key = UPDATER_PUBLIC_KEY;
  return settings;
}

Result<UpdateChecker> UpdateChecker::make(const UpdaterSettings& settings, std::string endpoint, std::string running) {
  if (settings.base_url.empty()) return failure("no update server is configured");
  if (settings.public_key.empty()) return failure("no update key is configured");
  auto key = parse_minisign_key_setting(settings.public_key);
  if (!key) return failure(fmt::format("the update key is malformed: {}", key.error().message()));
  if (!endpoint.starts_with("https://")) return failure(fmt::format("{} is not an https address", endpoint));
  return UpdateChecker(settings, std::move(endpoint), std::move(running), *key);
}

Result<std::optional<Release>> UpdateChecker::check() const {
  auto text = fetch_https(endpoint_, settings_.manifest_limits, settings_.ca_file);
  if (!text) return failure(text.error());
  auto release = parse_manifest(*text, update_platform());
  if (!release) return failure(release.error().detail());
  // An empty optional is a success with nothing to offer, distinct from a failed fetch or
  // manifest.
  if (!version_differs(running_, release->version)) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

Result<std::string> UpdateChecker::download(const Release& release) const {
  auto package = fetch_https(release.url, settings_.package_limits, settings_.ca_file);
  if (!package) return failure(package.error());
  if (auto ok = verify_package(key_, release, *package); !ok) return failure(ok.error());
  return std::move(*package);
}

Result<> check_trusted_comment(std::string_view comment, std::string_view version, std::string_view platform) {
  // Each name keeps all its values, so that a repeated field can be detected below.
  std::map<std::string_view, std::vector<std::string_view>> fields;
  while (!comment.empty()) {
    auto end = comment.find_first_of(" \t");
    auto field = comment.substr(0, end);
    // A word without a colon is skipped, as is the empty one between two blanks in a row.
    if (auto colon = field.find(':'); colon != std::string_view::npos)
      fields[field.substr(0, colon)].push_back(field.substr(colon + 1));
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  const std::pair<std::string_view, std::string_view> wanted[] = {
      {"product", APP_PACKAGE_NAME}, {"version", version}, {"platform", platform}};
  for (auto [name, value] : wanted) {
    auto it = fields.find(name);
    // A repeat fails even when both values agree: "version:1.2.0 version:1.2.0" is refused.
    if (it == fields.end() || it->second.size() != 1 || it->second.front() != value)
      return failure(fmt::format("the package's signature is not for {} {} on {}", APP_PACKAGE_NAME, version, platform));
  }
  return {};
}

Result<> verify_package(const MinisignKey& key, const Release& release, std::string_view package) {
  auto sig = parse_minisign_signature(release.signature);
  if (!sig) return failure(fmt::format("the package's signature is malformed: {}", sig.error().message()));
  // A good signature alone does not say which release the bytes belong to; the comment check
  // refuses a signed package of another version or platform.
  if (auto ok = verify_minisign(key, *sig, package); !ok) return ok;
  return check_trusted_comment(sig->trusted_comment, release.version, update_platform());
}

}  // namespace zelvo
