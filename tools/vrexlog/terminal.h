// Colour for people at a terminal, and none in a pipe or a file.
#pragma once

#include <string>

namespace vrexlog_tool {

// `text` in red (bad) or green (good) when standard output is a terminal and NO_COLOR is unset.
std::string Bad(const std::string& text);
std::string Good(const std::string& text);

}  // namespace vrexlog_tool
