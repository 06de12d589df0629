// The installed application bundle: where it is, whether we may replace it, and the restart
// into the new executable once the exit handler has run.
#pragma once

#include <filesystem>
#include <optional>

#include "update/watcher.hpp"
#include "util/error.hpp"

namespace zelvo {

// The running executable as the system reports it, taken once at first use (call it at
// start: after a swap the system reports the old bundle's new name).
const std::optional<std::filesystem::path>& running_executable();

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

// Marks the exit as a restart; the entry calls restart_if_requested() after the exit handler.
// With a watch, a watcher of the new version's start is left behind before the exec.
void request_restart(std::optional<StartWatch> watch = std::nullopt);
// Replaces the process with the (new) executable at the running executable's path when a
// restart was requested; returns only when none was. A failed exec is logged and ends the
// process with code 1.
void restart_if_requested();

}  // namespace zelvo
