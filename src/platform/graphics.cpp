/*
 * Searches the lowercased renderer name for known CPU renderers, so "LLVMpipe (LLVM 15)" matches
 * whatever its case or version suffix.
 */
#include "platform/graphics.hpp"

#include <string>

#include "util/text.hpp"

namespace zelvo {

bool is_software_renderer(std::string_view gl_renderer) {
  if (gl_renderer.empty()) return true;
  std::string lower = lower_ascii(gl_renderer);
  for (std::string_view cpu : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader"})
    if (lower.find(cpu) != std::string::npos) return true;
  return false;
}

}  // namespace zelvo
