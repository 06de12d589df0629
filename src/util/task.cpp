// Detached tasks whose failure is logged.
#include "util/task.hpp"

#include <stdexcept>

namespace zelvo {

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace zelvo
