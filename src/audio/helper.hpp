// The audio helper supervisor: starts "listen" beside the executable, turns its reports into
// status, captions and call status, logs its standard error and restarts it with a back-off.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"
#include "util/json.hpp"

namespace zelvo {

struct AppState;
struct AudioState;

// Runs the helper until it is given up, replaced by the extension or the application stops.
boost::asio::awaitable<void> audio_helper_supervisor(std::shared_ptr<AudioState> audio,
                                                     std::shared_ptr<AppState> state);
void spawn_audio_helper_supervisor(const std::shared_ptr<AppState>& state);

// One line of the helper's standard output: a report that changes the status, a caption or
// the call status; anything else is ignored.
boost::asio::awaitable<void> handle_report(std::shared_ptr<AppState> state, const std::string& line);

// One compact JSON line to the running helper, whole; nothing without a helper, and a failed
// write is dropped. At most one line of each type waits; one that finds no room in the
// helper's input within the time limit is dropped with a log line.
boost::asio::awaitable<void> write_to_helper(json value, std::shared_ptr<AudioState> audio);

// {"locale":<language>,"type":"locale"} with the language read under the input's lock, so
// after two quick changes the helper is left with the latest one.
boost::asio::awaitable<void> send_locale_to_helper(std::shared_ptr<AudioState> audio);

Error helper_start_error(const std::filesystem::path& path, const Error& system_error);

// Quick failures in a row after a run of `ran`: a long run starts the count again.
unsigned next_failure_count(unsigned count, std::chrono::steady_clock::duration ran,
                            std::chrono::seconds long_run);

// The exit's audio step: no more restarts, SIGTERM to a running helper, and SIGKILL when it
// has not ended within the grace.
void stop_audio_helper(AudioState& audio);

}  // namespace zelvo
