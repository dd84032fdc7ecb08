// Which file a LOG argument names: a dictionary id, resolved as the component resolves it, or
// the path of a .vdl file.
#pragma once

#include <string>

namespace vrexlog_tool {

struct LogTarget {
    std::string path;   // in the ANSI code page, as the platform's file calls take it
    std::string shown;  // UTF-8, for people
};

// False, with the reason said on stderr, when the argument is no usable id or path.
bool ResolveLog(const std::string& argument, LogTarget* target);

// Command-line UTF-8 into the ANSI code page; false when the code page cannot hold a character.
bool AnsiFromArgument(const std::string& utf8, std::string* ansi);
// ANSI text (a path, a name) as UTF-8 for output.
std::string Shown(const std::string& ansi);

}  // namespace vrexlog_tool
