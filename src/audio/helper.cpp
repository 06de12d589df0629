// The audio helper supervisor.
#include "audio/helper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "app.hpp"
#include "audio/settings.hpp"
#include "pipeline/call.hpp"
#include "pipeline/captions.hpp"
#include "desktop.hpp"
#include "util/awaitable.hpp"
#include "util/blocking.hpp"
#include "util/task.hpp"
#include "util/lines.hpp"
#include "util/log.hpp"
#include "util/scope_exit.hpp"
#include "util/text.hpp"

namespace zelvo {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct HelperInput {
  asio::posix::stream_descriptor pipe;  // non-blocking: a write waits by polling, within a limit
};

namespace {

// A helper that never ends its line must not grow our memory without bound.
constexpr std::size_t kMaxLine = 1 << 20;
// How often a write looks again for room in a full input.
constexpr auto kWritePoll = std::chrono::milliseconds(20);

// One of the helper's outputs, read line by line by its one reader, which holds the only
// handle: a reader that stops ends the helper, so no helper is left blocked on a full pipe.
struct OutputReader {
  explicit OutputReader(asio::posix::stream_descriptor pipe) : pipe(std::move(pipe)) {}

  asio::posix::stream_descriptor pipe;
  std::array<char, 8192> buf;
  LineBuffer lines{kMaxLine};
  bool ended = false;
  // The helper has exited: only what the pipe held then is read, since something it started
  // may keep the pipe open, or even go on writing.
  bool draining = false;
  std::size_t drain = 0;
};

std::size_t bytes_waiting(asio::posix::stream_descriptor& pipe) {
  int n = 0;
  if (!pipe.is_open() || ::ioctl(pipe.native_handle(), FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

// The next line, none at the end of the output, or why the output cannot be read.
asio::awaitable<Result<std::optional<std::string>>> next_line(OutputReader& r) {
  for (;;) {
    auto line = r.lines.next();
    if (!line && r.ended) line = r.lines.rest();
    if (r.lines.overflowed()) co_return failure("a line longer than 1 MiB");
    if (line) {
      if (!is_valid_utf8(*line)) co_return failure("a line that is not valid UTF-8");
      co_return line;
    }
    if (r.ended) co_return std::optional<std::string>();
    if (r.draining) {
      boost::system::error_code ec;
      std::size_t n = 0;
      if (r.drain > 0) r.pipe.non_blocking(true, ec);
      if (r.drain > 0 && !ec) n = r.pipe.read_some(asio::buffer(r.buf.data(), std::min(r.buf.size(), r.drain)), ec);
      r.drain -= std::min(n, r.drain);
      r.lines.append(std::string_view(r.buf.data(), n));
      if (r.drain == 0 || ec) r.ended = true;
      continue;
    }
    auto [ec, n] = co_await r.pipe.async_read_some(asio::buffer(r.buf), use_tuple);
    r.lines.append(std::string_view(r.buf.data(), n));
    if (ec == asio::error::eof)
      r.ended = true;
    else if (ec && !(ec == asio::error::operation_aborted && r.draining))
      co_return failure(ec.message());
  }
}

std::string describe_exit(const ExitStatus& status) {
  if (status.signal == 0) return fmt::format("exit code {}", status.code);
  const char* name = ::sigabbrev_np(status.signal);
  return name ? fmt::format("signal {} (SIG{})", status.signal, name) : fmt::format("signal {}", status.signal);
}

Result<std::filesystem::path> helper_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return failure(ec.message());
  if (!exe.has_parent_path()) return failure("no exe dir");
  return exe.parent_path() / "listen";
}

// The helper's standard descriptors: ours stay close-on-exec, the child gets copies on 0..2.
struct HelperPipes {
  Pipe in, out, err;
};

Result<HelperPipes> make_helper_pipes() {
  auto in = make_pipe();
  if (!in) return failure(in.error());
  auto out = make_pipe();
  if (!out) return failure(out.error());
  auto err = make_pipe();
  if (!err) return failure(err.error());
  return HelperPipes{std::move(*in), std::move(*out), std::move(*err)};
}

void set_status(AppState& state, const std::function<void(AudioStatus&)>& change) {
  state.audio->status.with(change);
  publish_audio_status(state);
}

}  // namespace

asio::awaitable<void> handle_report(std::shared_ptr<AppState> state, const std::string& line) {
  auto report = parse_json(line);
  if (!report || !report->is_object()) co_return;
  const std::string type = string_field(*report, "type");
  if (type == "perm") {
    set_status(*state, [&](AudioStatus& s) {
      s.mic = string_field(*report, "mic");
      s.capture = string_field(*report, "capture");
    });
  } else if (type == "ready") {
    set_status(*state, [&](AudioStatus& s) {
      s.state = "ready";
      s.locale = string_field(*report, "locale");
    });
  } else if (type == "model") {
    if (string_field(*report, "status") == "downloading")
      set_status(*state, [](AudioStatus& s) { s.state = "downloading"; });
  } else if (type == "error") {
    auto detail = string_field(*report, "detail");
    log_line(fmt::format("audio helper error: {}", detail));
    set_status(*state, [&](AudioStatus& s) { s.detail = detail; });
  } else if (type == "partial" || type == "final") {
    CaptionSource helper{};  // named: an aggregate prvalue inside co_await is destroyed twice (GCC 12)
    co_await handle_caption_message(state, *report, helper);
  } else if (type == "status") {
    std::optional<std::string> app;
    if (auto it = report->find("app"); it != report->end() && it->is_string()) app = it->get<std::string>();
    set_meet_status(state, true_field(*report, "inCall"), true, std::move(app));
  }
}

namespace {

// How one run ends: its exit status once reaped, and the first reason its output could not
// be read. Reached only from the run's own strand.
struct RunOutcome {
  std::optional<Result<ExitStatus>> status;
  std::optional<Error> unreadable;
};

// Under the process lock: once the helper has exited, what it started goes with it, and only
// then is it reaped, so the group's id cannot belong to anyone else yet.
Result<std::optional<ExitStatus>> reap_helper(std::optional<Child>& slot) {
  if (!slot) return failure("no child process");
  if (slot->reaped()) return slot->status();
  auto exited = slot->exited();
  if (!exited) return failure(exited.error());
  if (!*exited) return std::optional<ExitStatus>();
  (void)slot->kill();
  return slot->try_wait();
}

// A helper whose output cannot be read is ended, and the run fails as a crash.
void end_unreadable(AudioState& audio, OutputReader& r, RunOutcome& run, Error why) {
  if (!run.unreadable) run.unreadable = std::move(why);
  audio.process.with([](std::optional<Child>& slot) {
    if (slot) (void)slot->kill();
  });
  boost::system::error_code ignored;
  r.pipe.close(ignored);
}

asio::awaitable<void> read_reports(std::shared_ptr<AppState> state, OutputReader& r, RunOutcome& run) {
  for (;;) {
    auto line = co_await next_line(r);
    if (!line) {
      end_unreadable(*state->audio, r, run, std::move(line.error()));
      co_return;
    }
    if (!*line) co_return;
    co_await handle_report(state, **line);
  }
}

asio::awaitable<void> log_helper_stderr(std::shared_ptr<AudioState> audio, OutputReader& r, RunOutcome& run) {
  for (;;) {
    auto line = co_await next_line(r);
    if (!line) {
      end_unreadable(*audio, r, run, std::move(line.error()));
      co_return;
    }
    if (!*line) co_return;
    log_line(std::move(**line));
  }
}

// Waits for the helper's exit, which may come while something it started keeps its outputs
// open; the readers then take what is left and stop.
asio::awaitable<void> watch_exit(std::shared_ptr<AudioState> audio, UniqueFd& pidfd, OutputReader& out,
                                 OutputReader& err, RunOutcome& run) {
  auto ex = co_await asio::this_coro::executor;
  std::function<Result<std::optional<ExitStatus>>()> reap = [audio] {
    return audio->process.with(reap_helper);
  };
  run.status = co_await wait_for_exit(ex, std::move(pidfd), std::move(reap));
  for (OutputReader* r : {&out, &err}) {
    r->draining = true;
    r->drain = bytes_waiting(r->pipe);
    boost::system::error_code ignored;
    r->pipe.cancel(ignored);
  }
}

asio::awaitable<void> empty_slots(AudioState& audio) {
  // The reaped child leaves its slot also when the wait for the input is cancelled, so the
  // exit never signals its id.
  ScopeExit empty_process([&audio] { audio.process.with([](std::optional<Child>& slot) { slot.reset(); }); });
  auto held = co_await audio.input_lock.lock();
  audio.input.reset();  // the helper's input closes here
}

// One run of the helper, from its start to its reaping: the exit status, or why it failed.
// Runs on a strand, so the readers and the exit watch share their state safely.
asio::awaitable<Result<ExitStatus>> run_helper(std::shared_ptr<AudioState> audio, std::shared_ptr<AppState> state) {
  auto ex = co_await asio::this_coro::executor;
  auto path = helper_path();
  if (!path) co_return failure(path.error());
  auto language = audio->settings.with([](AudioSettings& s) { return s.language; });
  auto pipes = make_helper_pipes();
  if (!pipes) co_return failure(pipes.error());

  ChildSpec spec{.program = path->string(), .args = {"--locale", language}, .env = current_environment()};
  // A group of its own, so that what it starts ends with it.
  auto spawned = spawn_child(spec, ChildStdio{.in = pipes->in.read.get(), .out = pipes->out.write.get(),
                                              .err = pipes->err.write.get(), .own_group = true});
  if (!spawned) co_return failure(helper_start_error(*path, spawned.error()));
  // Opened before the child is shared, while nobody else can have reaped it.
  UniqueFd pidfd = open_pidfd(*spawned);
  audio->process.with([&](std::optional<Child>& slot) {
    slot = std::move(*spawned);
    // The exit handler may have looked at the slot just before: then it is ended here.
    if (audio->stopping.load()) (void)slot->signal(SIGTERM);
  });
  pipes->in.read.reset();
  pipes->out.write.reset();
  pipes->err.write.reset();
  {
    auto held = co_await audio->input_lock.lock();
    auto input = std::make_shared<HelperInput>(HelperInput{asio::posix::stream_descriptor(ex, pipes->in.write.release())});
    boost::system::error_code ignored;
    input->pipe.non_blocking(true, ignored);
    audio->input = std::move(input);
  }
  if (audio->permissions_asked.load()) {
    json request{{"type", "permissions"}};
    co_await write_to_helper(std::move(request), audio);
  }

  OutputReader out(asio::posix::stream_descriptor(ex, pipes->out.read.release()));
  OutputReader err(asio::posix::stream_descriptor(ex, pipes->err.read.release()));
  RunOutcome run;
  co_await (read_reports(state, out, run) && log_helper_stderr(audio, err, run) &&
            watch_exit(audio, pidfd, out, err, run));
  co_await empty_slots(*audio);
  if (run.unreadable) co_return failure(std::move(*run.unreadable));
  co_return std::move(*run.status);
}

}  // namespace

Error helper_start_error(const std::filesystem::path& path, const Error& system_error) {
  return Error(fmt::format("can't start {}: {}", path.string(), system_error.message()));
}

unsigned next_failure_count(unsigned count, std::chrono::steady_clock::duration ran, std::chrono::seconds long_run) {
  return ran >= long_run ? 1 : count + 1;
}

asio::awaitable<void> audio_helper_supervisor(std::shared_ptr<AudioState> audio, std::shared_ptr<AppState> state) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  unsigned count = 0;
  for (;;) {
    if (audio->stopping.load()) co_return;
    const auto started = std::chrono::steady_clock::now();
    auto run = co_await run_helper(audio, state);
    const bool stopping = audio->stopping.load();
    if (run && !stopping) log_line(fmt::format("audio helper exited ({})", describe_exit(*run)));
    if (!run) log_line(fmt::format("audio helper: {}", run.error().detail()));
    if (stopping) co_return;
    if (audio->status.with([](AudioStatus& s) { return s.detail == "unsupported"; })) {
      log_line("audio helper: transcription unsupported here; using the extension");
      set_status(*state, [](AudioStatus& s) { s.mode = "extension"; });
      auto prepare = [state] { prepare_extension(state); };  // files and xdg-settings
      co_await run_blocking(state->blocking(), std::move(prepare));
      co_return;
    }
    count = next_failure_count(count, std::chrono::steady_clock::now() - started, audio->timings.long_run);
    // The helper followed the call; without it the call is over.
    set_meet_status(state, false, false, std::nullopt);
    if (count > 2) {
      set_status(*state, [](AudioStatus& s) { s.state = "failed"; });
      co_return;
    }
    set_status(*state, [](AudioStatus& s) { s.state = "starting"; });
    pause.expires_after(audio->timings.restart_step * count);
    co_await pause.async_wait(use_tuple);
  }
}

void spawn_audio_helper_supervisor(const std::shared_ptr<AppState>& state) {
  spawn_task(asio::make_strand(state->executor()), "audio helper", audio_helper_supervisor(state->audio, state));
}

namespace {

// At most one line of each type waits for the input: a later one is the same request, and a
// locale line is made when it goes out, so it always carries the latest language.
asio::awaitable<void> write_line(AudioState& audio, const std::string& type, const std::function<json()>& make) {
  if (!audio.waiting_lines.with([&](std::set<std::string>& waiting) { return waiting.insert(type).second; }))
    co_return;
  std::optional<AsyncMutex::Guard> held;
  {
    // Off the set once its turn comes, also when its wait is cancelled: left there, it would
    // hold back every later line of its type.
    ScopeExit off_the_set(
        [&] { audio.waiting_lines.with([&](std::set<std::string>& waiting) { waiting.erase(type); }); });
    held.emplace(co_await audio.input_lock.lock());
  }
  if (!audio.input) co_return;
  std::string line = dump_compact(make()) + "\n";
  // Far shorter than PIPE_BUF, so each write puts the whole line in or nothing.
  auto& pipe = audio.input->pipe;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + audio.timings.write_limit;
  std::string_view rest = line;
  while (!rest.empty()) {
    boost::system::error_code ec;
    rest.remove_prefix(pipe.write_some(asio::buffer(rest.data(), rest.size()), ec));
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (std::chrono::steady_clock::now() >= give_up) {
        log_line(fmt::format("audio helper: not reading its input; dropped {}", line.substr(0, line.size() - 1)));
        co_return;
      }
      pause.expires_after(kWritePoll);
      co_await pause.async_wait(use_tuple);
    } else if (ec) {
      co_return;  // a helper that went away is restarted with a fresh pipe; the line goes with it
    }
  }
}

}  // namespace

asio::awaitable<void> write_to_helper(json value, std::shared_ptr<AudioState> audio) {
  std::function<json()> make = [&value] { return value; };
  co_await write_line(*audio, string_field(value, "type"), make);
}

asio::awaitable<void> send_locale_to_helper(std::shared_ptr<AudioState> audio) {
  std::function<json()> make = [&audio] {
    auto language = audio->settings.with([](AudioSettings& s) { return s.language; });
    return json{{"type", "locale"}, {"locale", language}};
  };
  co_await write_line(*audio, "locale", make);
}

void stop_audio_helper(AudioState& audio) {
  audio.stopping.store(true);
  auto signal = [&audio](int sig) {
    audio.process.with([sig](std::optional<Child>& slot) {
      if (slot) (void)slot->signal(sig);
    });
  };
  // Looked at without reaping, so the group can still be signalled below.
  auto running = [&audio] {
    return audio.process.with([](std::optional<Child>& slot) {
      if (!slot) return false;
      auto ended = slot->exited();
      return ended && !*ended;
    });
  };
  signal(SIGTERM);
  for (int i = 0; i < audio.timings.exit_checks && running(); ++i)
    std::this_thread::sleep_for(audio.timings.exit_check_interval);
  // One that ignored SIGTERM, and whatever it started, must not outlive us.
  audio.process.with([](std::optional<Child>& slot) {
    if (!slot || slot->reaped()) return;
    (void)slot->kill();
    (void)slot->wait();
  });
}

}  // namespace zelvo
