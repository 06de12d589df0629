// The static bodies built into the program: the page, the terminal emulator, the extension.
#pragma once

#include <span>
#include <string_view>

namespace zelvo::embedded {

struct File {
  std::string_view path;  // relative to the extension folder, "/"-separated
  std::string_view data;
};

std::string_view page();
std::string_view xterm_js();
std::string_view xterm_css();
std::string_view fit_addon();
std::span<const File> extension_files();

}  // namespace zelvo::embedded
