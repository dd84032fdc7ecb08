// The tool's one system call of its own: whether standard output is a terminal.
#include "terminal.h"

#include <unistd.h>

#include <cstdlib>

namespace vrexlog_tool {
namespace {

bool UseColour() {
    static const bool colour = ::isatty(STDOUT_FILENO) == 1 && !std::getenv("NO_COLOR");
    return colour;
}

std::string Paint(const char* code, const std::string& text) {
    if (!UseColour()) return text;
    return std::string("\x1b[") + code + "m" + text + "\x1b[0m";
}

}  // namespace

std::string Bad(const std::string& text) {
    return Paint("31", text);
}

std::string Good(const std::string& text) {
    return Paint("32", text);
}

}  // namespace vrexlog_tool
