// How the window draws: what counts as an OpenGL renderer without a GPU behind it.
#pragma once

#include <string_view>

namespace zelvo {

// True for Mesa's and Chromium's CPU renderers (llvmpipe, softpipe, swrast, SwiftShader),
// and for none at all: the web view then draws cheaper through Qt Quick's software scene graph.
bool is_software_renderer(std::string_view gl_renderer);

}  // namespace zelvo
