// One update check (manifest, download, verification, keeping the update), and installing
// the waiting update on request, at a quiet moment or on quit.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace zelvo {

struct AppState;
struct UpdateState;

// False when the check failed. Checks run one at a time.
boost::asio::awaitable<bool> check_for_update(std::shared_ptr<UpdateState> update, std::shared_ptr<AppState> state);
// Starts one check as a task of its own and does not wait for it.
void spawn_check_update_task(const std::shared_ptr<UpdateState>& update, const std::shared_ptr<AppState>& state);

// True when the update was installed and the application is restarting.
boost::asio::awaitable<bool> install_update(std::shared_ptr<UpdateState> update, std::shared_ptr<AppState> state);
// The page's "install-update": install_update as a task of its own.
void spawn_install_update_task(const std::shared_ptr<UpdateState>& update, const std::shared_ptr<AppState>& state);

// The exit handler's last step: installs a waiting update without restarting, when its lock
// is free at this instant and the bundle may be replaced. Main thread; never waits.
void install_on_quit(UpdateState& update);

}  // namespace zelvo
