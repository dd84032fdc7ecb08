/*
 * Turns a LOG argument into a path for the file calls, kept next to a UTF-8 form for messages.
 * ResolveLog decides whether the argument is a path or a dictionary id; a path goes through
 * AnsiFromArgument, an id through GetLogFilePath, whose result Shown converts for output.
 */
#include "log_target.h"

#include <cstdio>

#include "manager/log_location.h"
#include "vrex/codepage.h"
#include "vrex/status_text.h"

namespace vrexlog_tool {

bool AnsiFromArgument(const std::string& utf8, std::string* ansi) {
    const std::u16string wide = vrex::Utf8ToWide(utf8);
    // Bytes that are not valid UTF-8 do not survive the trip to UTF-16 and back unchanged, so
    // comparing both ends is the test.
    if (vrex::WideToUtf8(wide) != utf8) return false;  // not UTF-8
    *ansi = vrex::WideToAnsi(wide);
    // A character the code page lacks comes back as something else: never a look-alike path.
    return vrex::AnsiToWide(*ansi) == wide;
}

std::string Shown(const std::string& ansi) {
    return vrex::WideToUtf8(vrex::AnsiToWide(ansi));
}

namespace {

bool EndsWithNoCase(const std::string& text, const char* tail) {
    const std::string end(tail);
    // The size test comes first, since the subtraction would wrap for a text shorter than the
    // tail.
    return text.size() >= end.size() &&
           vrex::CompareAnsiNoCase(text.substr(text.size() - end.size()), end) == 0;
}

}  // namespace

bool ResolveLog(const std::string& argument, LogTarget* target) {
    // A slash or the tail alone makes it a path: `a.VDL` is a file in the working folder, `a` an
    // id.
    if (argument.find('/') != std::string::npos || EndsWithNoCase(argument, ".vdl")) {
        if (!AnsiFromArgument(argument, &target->path)) {
            std::fprintf(stderr,
                         "vrexlog: the path \"%s\" is not UTF-8 or has a character that the ANSI "
                         "code page %u cannot hold\n",
                         argument.c_str(), GetACP());
            return false;
        }
        target->shown = argument;
        return true;
    }
    const std::u16string id = vrex::Utf8ToWide(argument);
    std::string path;
    const HRESULT hr = vrexlog::GetLogFilePath(id.c_str(), &path);
    if (FAILED(hr)) {
        std::fprintf(stderr, "vrexlog: \"%s\" is no dictionary id a log can have: %s\n",
                     argument.c_str(), vrex::StatusText(hr).c_str());
        return false;
    }
    target->path = path;
    target->shown = Shown(path);
    return true;
}

}  // namespace vrexlog_tool
