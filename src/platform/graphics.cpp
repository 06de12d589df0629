#include "platform/graphics.hpp"

#include <algorithm>
#include <string>

namespace zelvo {

bool is_software_renderer(std::string_view gl_renderer) {
  if (gl_renderer.empty()) return true;
  std::string lower(gl_renderer);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  for (std::string_view cpu : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader"})
    if (lower.find(cpu) != std::string::npos) return true;
  return false;
}

}  // namespace zelvo
