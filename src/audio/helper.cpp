// The audio helper supervisor.
#include "audio/helper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "app.hpp"
#include "audio/settings.hpp"
#include "pipeline/call.hpp"
#include "pipeline/captions.hpp"
#include "desktop.hpp"
#include "util/task.hpp"
#include "util/lines.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zelvo {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct HelperInput {
  asio::posix::stream_descriptor pipe;
};

namespace {

// A helper that never ends its line must not grow our memory without bound.
constexpr std::size_t kMaxLine = 1 << 20;

// Lines of one of the helper's outputs; text left at the end of the output is a last line.
struct LineReader {
  explicit LineReader(asio::posix::stream_descriptor& pipe) : pipe(pipe) {}

  asio::posix::stream_descriptor& pipe;
  std::array<char, 8192> buf;
  LineBuffer lines{kMaxLine};
  bool ended = false;
};

// The next line, none at the end of the output, or the read's failure.
asio::awaitable<Result<std::optional<std::string>>> next_line(LineReader& r) {
  for (;;) {
    auto line = r.lines.next();
    if (!line && r.ended) line = r.lines.rest();
    if (r.lines.overflowed()) co_return failure("a line longer than 1 MiB");
    if (line) {
      if (!is_valid_utf8(*line)) co_return failure("a line that is not valid UTF-8");
      co_return line;
    }
    if (r.ended) co_return std::optional<std::string>();
    auto [ec, n] = co_await r.pipe.async_read_some(asio::buffer(r.buf), use_tuple);
    r.lines.append(std::string_view(r.buf.data(), n));
    if (ec == asio::error::eof)
      r.ended = true;
    else if (ec)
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

asio::awaitable<void> log_helper_stderr(std::shared_ptr<asio::posix::stream_descriptor> err) {
  LineReader lines(*err);
  for (;;) {
    auto line = co_await next_line(lines);
    if (!line || !*line) co_return;
    log_line(std::move(**line));
  }
}

asio::awaitable<void> empty_slots(AudioState& audio) {
  {
    auto held = co_await audio.input_lock.lock();
    audio.input.reset();  // the helper's input closes here
  }
  audio.process.with([](std::optional<Child>& slot) { slot.reset(); });
}

// One run of the helper, from its start to its reaping: the exit status, or why it failed.
asio::awaitable<Result<ExitStatus>> run_helper(std::shared_ptr<AudioState> audio, std::shared_ptr<AppState> state) {
  auto ex = co_await asio::this_coro::executor;
  auto path = helper_path();
  if (!path) co_return failure(path.error());
  auto language = audio->settings.with([](AudioSettings& s) { return s.language; });
  auto pipes = make_helper_pipes();
  if (!pipes) co_return failure(pipes.error());

  ChildSpec spec{.program = path->string(), .args = {"--locale", language}, .env = current_environment()};
  auto spawned = spawn_child(spec, ChildStdio{.in = pipes->in.read.get(), .out = pipes->out.write.get(),
                                              .err = pipes->err.write.get()});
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
    audio->input = std::make_shared<HelperInput>(HelperInput{asio::posix::stream_descriptor(ex, pipes->in.write.release())});
  }
  if (audio->permissions_asked.load()) {
    json request{{"type", "permissions"}};
    co_await write_to_helper(std::move(request), audio);
  }
  auto err = std::make_shared<asio::posix::stream_descriptor>(ex, pipes->err.read.release());
  spawn_task(ex, "audio helper output", log_helper_stderr(err));

  asio::posix::stream_descriptor out(ex, pipes->out.read.release());
  LineReader lines(out);
  std::optional<Error> read_failure;
  for (;;) {
    auto line = co_await next_line(lines);
    if (!line) {
      read_failure = std::move(line.error());
      audio->process.with([](std::optional<Child>& slot) {
        if (slot) (void)slot->kill();
      });
      break;
    }
    if (!*line) break;
    co_await handle_report(state, **line);
  }
  std::function<Result<std::optional<ExitStatus>>()> reap = [audio] {
    return audio->process.with([](std::optional<Child>& slot) -> Result<std::optional<ExitStatus>> {
      if (!slot) return failure("no child process");
      return slot->try_wait();
    });
  };
  auto status = co_await wait_for_exit(ex, std::move(pidfd), std::move(reap));
  co_await empty_slots(*audio);
  if (read_failure) co_return failure(std::move(*read_failure));
  co_return status;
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
      prepare_extension(state);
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
  spawn_task(state->executor(), "audio helper", audio_helper_supervisor(state->audio, state));
}

namespace {

asio::awaitable<void> write_line(AudioState& audio, const std::function<json()>& make) {
  auto held = co_await audio.input_lock.lock();
  if (!audio.input) co_return;
  std::string line = dump_compact(make()) + "\n";
  // A helper that went away is restarted with a fresh pipe; the lost line goes with it.
  co_await asio::async_write(audio.input->pipe, asio::buffer(line), use_tuple);
}

}  // namespace

asio::awaitable<void> write_to_helper(json value, std::shared_ptr<AudioState> audio) {
  std::function<json()> make = [&value] { return value; };
  co_await write_line(*audio, make);
}

asio::awaitable<void> send_locale_to_helper(std::shared_ptr<AudioState> audio) {
  std::function<json()> make = [&audio] {
    auto language = audio->settings.with([](AudioSettings& s) { return s.language; });
    return json{{"type", "locale"}, {"locale", language}};
  };
  co_await write_line(*audio, make);
}

void stop_audio_helper(AudioState& audio) {
  audio.stopping.store(true);
  auto signal = [&audio](int sig) {
    audio.process.with([sig](std::optional<Child>& slot) {
      if (slot) (void)slot->signal(sig);
    });
  };
  auto running = [&audio] {
    return audio.process.with([](std::optional<Child>& slot) {
      if (!slot) return false;
      auto ended = slot->try_wait();
      return ended && !*ended;
    });
  };
  signal(SIGTERM);
  for (int i = 0; i < audio.timings.exit_checks && running(); ++i)
    std::this_thread::sleep_for(audio.timings.exit_check_interval);
  // One that ignored SIGTERM must not outlive us.
  audio.process.with([](std::optional<Child>& slot) {
    if (!slot || slot->reaped()) return;
    (void)slot->kill();
    (void)slot->wait();
  });
}

}  // namespace zelvo
