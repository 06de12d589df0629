// The exit's order: the tasks end first, then the saves they leave reach the disk.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app.hpp"
#include "claude_fixture.hpp"
#include "util/blocking.hpp"
#include "util/files.hpp"
#include "util/task.hpp"

using namespace zelvo;
using namespace zelvo::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Deaf to the exit's cancellation for a while, as a launch that waits for its prompt's save,
// then it queues a save whose write takes its time, as on a busy disk.
asio::awaitable<void> late_saver(asio::any_io_executor blocking, std::filesystem::path file) {
  auto deaf = [] { std::this_thread::sleep_for(300ms); };
  co_await run_blocking(blocking, std::move(deaf));
  save_state_file(file, StateText([] {
    std::this_thread::sleep_for(500ms);
    return std::string("from the task");
  }));
}

// Runs the exit and reports what the file holds at its end; the process ends here, since the
// exit cancels every task of the process for good.
[[noreturn]] void exit_with_a_late_save() {
  AssistantFixture fx;
  fx.state->audio = make_audio_state(fx.root / "data");
  fx.state->update =
      std::make_shared<UpdateState>(fx.shell, fx.root / "data", std::nullopt, Prefs{}, UpdaterSettings{});
  auto file = fx.root / "data" / "late.json";
  spawn_task(fx.runtime.executor(), "late saver", late_saver(fx.runtime.blocking(), file));
  on_exit(fx.state);
  auto held = read_file(file);
  std::fprintf(stderr, "the file holds: %s\n", held ? held->c_str() : "nothing");
  std::_Exit(0);
}

}  // namespace

TEST(Exit, ASaveQueuedByATaskAsItEndsIsOnTheDiskWhenTheExitEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_a_late_save(), ::testing::ExitedWithCode(0), "the file holds: from the task\n");
}
