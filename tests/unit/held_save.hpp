// A save of a state file whose write is not over until the test says so, as on a slow disk:
// the saves asked for meanwhile wait behind it.
#pragma once

#include <filesystem>
#include <future>
#include <string>

#include "util/files.hpp"

namespace zelvo::testing {

struct HeldSave {
  std::promise<void> written, release;  // members: the saver's thread reaches them through this
  explicit HeldSave(const std::filesystem::path& file, std::string bytes) {
    auto held = release.get_future().share();
    save_state_file(file, std::move(bytes), [this, held](const Result<>&) {
      written.set_value();
      held.wait();
    });
    written.get_future().wait();
  }
  void end() { release.set_value(); }
};

}  // namespace zelvo::testing
