/*
 * Opens a log for changing and turns a failed open into a message on stderr and an exit status, so
 * that a caller only has to test the pointer and return.
 */
#include "exclusive_open.h"

#include <cstdio>

#include "cli.h"
#include "vrex/status_text.h"

namespace vrexlog_tool {

std::unique_ptr<vrexlog::PosixLogFile> OpenToChange(const char* command, const LogTarget& log,
                                                    int* status) {
    std::unique_ptr<vrexlog::PosixLogFile> file;
    const DWORD error = vrexlog::PosixLogFile::Open(log.path.c_str(), OPEN_EXISTING, &file);
    // `status` is written only on failure, so the caller's initial value survives a successful
    // open.
    if (error == ERROR_SUCCESS) return file;
    const std::string text = vrex::StatusText(static_cast<HRESULT>(error));
    if (error == ERROR_SHARING_VIOLATION) {
        std::fprintf(stderr,
                     "vrexlog %s: %s is held by another process: sharing violation (system "
                     "error 32: %s) Nothing was changed; close the program that holds the log "
                     "and try again.\n",
                     command, log.shown.c_str(), text.c_str());
        *status = kHeld;
    } else {
        std::fprintf(stderr, "vrexlog %s: %s: %s (system error %u)\n", command, log.shown.c_str(),
                     text.c_str(), static_cast<unsigned>(error));
        *status = kCannotRead;
    }
    // Both failure branches have set `status` by now, to kHeld or kCannotRead.
    return nullptr;
}

}  // namespace vrexlog_tool
