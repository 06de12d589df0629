// The window's state file: written off the window's thread, its failure logged.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "held_save.hpp"
#include "platform/qt_window_state.hpp"
#include "util/files.hpp"
#include "temp_folder.hpp"

using namespace zelvo;

TEST(WindowState, SavedOffTheCallersThreadAndAFailureIsLogged) {
  zelvo::testing::TempFolder dir;
  const auto file = dir.path / "config/.window-state.json";
  // The four numbers all differ, so a width, height, x or y stored in another's place fails the
  // comparison below.
  const WindowState shown{900, 700, 10, 20, false, true, true, false};

  // Stays unfinished until end(), so the read below would find "main" only if write_window_states
  // had written the file itself before returning.
  zelvo::testing::HeldSave earlier(file, "{}\n");
  write_window_states(file, {{"main", shown}});
  EXPECT_EQ(read_window_states(file).count("main"), 0u) << "written on the caller's thread";
  earlier.end();
  flush_state_files(std::chrono::seconds(10));
  auto saved = read_window_states(file);
  // Must stop the test here: operator[] below would insert a default entry for a missing key.
  ASSERT_EQ(saved.count("main"), 1u);
  const auto& s = saved["main"];
  EXPECT_EQ(std::tuple(s.width, s.height, s.x, s.y, s.maximized, s.visible, s.decorated, s.fullscreen),
            std::tuple(900, 700, 10, 20, false, true, true, false));

  // A file where its folder should be: the save fails, and says so.
  std::ofstream(dir.path / "file") << "x";
  const auto blocked = dir.path / "file/.window-state.json";
  ::testing::internal::CaptureStderr();
  write_window_states(blocked, {{"main", shown}});
  // Wait before ending the capture, or the message could come too late to be in it.
  flush_state_files(std::chrono::seconds(10));
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[zelvo] can't save " + blocked.string() + ": Not a directory\n");
}
