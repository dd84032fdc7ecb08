// The hive file on disk: reading it, and replacing it under the writers' lock.
#pragma once

#include <functional>

#include "registry_hive.h"

namespace vrex::reg {

// Parses the hive as it is on disk now. A missing file is an empty hive; anything but a regular
// file of at most 64 MiB is a damaged one (1009), a folder an unreadable one (5).
DWORD LoadHive(Hive* hive);

// Runs `change` on the current hive under the writers' lock and, when it succeeds and sets
// *changed, replaces the file with the result. Returns the change's status, or the status of
// the first step that failed (5 for a read-only hive, 1009 for one that does not parse, 1013
// for a result larger than a reader takes); the file is then as it was.
DWORD UpdateHive(const std::function<DWORD(Hive& hive, bool* changed)>& change);

}  // namespace vrex::reg
