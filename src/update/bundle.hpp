// The installed application bundle: where it is, whether we may replace it, and the restart
// into the new executable once the exit handler has run.
#pragma once

#include <filesystem>
#include <optional>

#include "update/watcher.hpp"
#include "util/error.hpp"

namespace zelvo {

// The running executable as the system reports it now: a staged version reports its staged
// copy until it has traded places with the bundle, and the bundle's path after.
std::optional<std::filesystem::path> running_executable();

// The nearest folder, from `executable` upwards, whose name has the extension "app".
std::optional<std::filesystem::path> find_bundle(const std::filesystem::path& executable);

// Whether this process may replace the bundle of `executable`: it and the folder holding it
// are both writable. The check_ forms say why not.
Result<> check_self_update_at(const std::filesystem::path& executable);
Result<> check_self_update();
bool can_self_update_at(const std::filesystem::path& executable);
bool can_self_update();

// "<executable> --version" prints APP_VERSION and ends: how an installation checks that a new
// executable starts before it gives the old bundle up. True when the command line asked.
bool answer_version_query(int argc, char** argv);

// Marks the exit as a restart into a staged update; the entry calls restart_if_requested()
// after the exit handler.
void request_restart(StartWatch watch);
// When a restart was requested: leaves the watcher of the staged version's first start
// behind and becomes that version (start_staged); returns only when none was.
void restart_if_requested();

}  // namespace zelvo
