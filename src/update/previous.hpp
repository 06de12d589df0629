// The previous version through an update's restart: installing while keeping it beside the
// new one, putting it back when the new one does not start, removing it when it does. Built
// on the installation and implemented with it, in install.cpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "update/install.hpp"

namespace zelvo {

// install_package, but the replaced bundle stays beside the new one; its path is the result.
Result<std::filesystem::path> install_package_keeping_previous(std::string_view package,
                                                               const std::filesystem::path& bundle,
                                                               const std::filesystem::path& executable,
                                                               std::string_view version, const InstallLimits& limits);

// Puts a kept previous bundle back at the bundle's path and removes the one it replaces.
Result<> put_previous_back(const std::filesystem::path& bundle, const std::filesystem::path& previous);
// Removes a kept previous bundle once the new version has started.
void remove_previous(const std::filesystem::path& previous);

// remove_install_leftovers, which with `keep_own` also keeps this process's old bundle: the
// watcher of its start may still put it back; `kept`, the previous bundle that a pending
// watch names, stays too.
void remove_install_leftovers(const std::filesystem::path& bundle, bool keep_own,
                              const std::optional<std::filesystem::path>& kept = std::nullopt);

}  // namespace zelvo
