/*
 * Checks is_software_renderer against renderer names reported by graphics drivers, separating
 * those that draw on the CPU from real or virtual GPUs.
 */
#include <gtest/gtest.h>

#include "platform/graphics.hpp"

using namespace zelvo;

TEST(Graphics, OnlyCpuRenderersCountAsSoftware) {
  struct Case {
    const char* renderer;
    bool software;
  };
  // An empty name counts as software. The AMD name contains "LLVM" yet is hardware, so that word
  // cannot decide.
  for (const Case& c : {
           Case{"llvmpipe (LLVM 15.0.6, 256 bits)", true},
           Case{"softpipe", true},
           Case{"Software Rasterizer", true},
           Case{"Mesa X11 swrast", true},
           Case{"Google SwiftShader", true},
           Case{"", true},
           Case{"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
           Case{"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", false},
           Case{"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
           Case{"virgl (Intel(R) Iris(R) Xe Graphics)", false},
       })
    EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
}
