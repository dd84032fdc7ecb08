// Waiting for changes in a folder (inotify), so that a reader that follows a file sleeps until
// something happens to it instead of polling.
#pragma once

#include <string>
#include <vector>

#include "vrex/base.h"

namespace vrex {

class VREX_API FolderWatch {
  public:
    enum Kind : unsigned {
        kChanged = 1,  // written to or cut
        kCreated = 2,  // made, or moved in from elsewhere
        kRemoved = 4,  // deleted, or moved away
        kGone = 8,     // the folder itself deleted, moved or unmounted: nothing more will come
    };
    struct Event {
        std::string name;  // the entry's name in the folder, as the file system holds it
        unsigned kinds;    // Kind bits
    };

    FolderWatch() noexcept = default;
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;
    ~FolderWatch();

    // Starts watching the entries of `folder` (a path in the ANSI code page) for the `kinds`
    // asked for (kGone always comes). 0 or a system error (3 for a missing folder).
    DWORD Open(const char* folder, unsigned kinds = kChanged | kCreated | kRemoved) noexcept;
    // Waits up to `timeoutMs` (-1: without limit) for changes and appends them to `events`; none
    // when the time ran out or a signal came. A queue that overflowed is reported as a kChanged
    // event with an empty name: anything may have changed.
    DWORD Wait(int timeoutMs, std::vector<Event>* events) noexcept;
    void Close() noexcept;

  private:
    int fd_ = -1;
};

}  // namespace vrex
