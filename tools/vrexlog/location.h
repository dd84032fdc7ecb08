// Where the component puts logs, and what would make it put them in the working folder instead.
#pragma once

#include <string>

namespace vrexlog_tool {

struct Location {
    std::string hive;      // the registry file in use (UTF-8)
    bool rootSet = false;  // the root value exists
    std::string root;      // the root value, UTF-8 as the hive holds it
    std::string folder;    // <root>/VrexLog in the ANSI code page; empty without a usable root
    bool ok = false;       // logs land in `folder`
    std::string verdict;   // "ok", or what is wrong
};

Location FindLocation();
// "<name>" of "<folder>/<name>.vdl"; the name when it has no such tail.
std::string DictIdOf(const std::string& path);

}  // namespace vrexlog_tool
