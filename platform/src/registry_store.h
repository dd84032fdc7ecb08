// The hive file on disk: reading it, and replacing it under the writers' lock.
#pragma once

#include <functional>

#include "registry_hive.h"

namespace vrex::reg {

// Parses the hive as it is on disk now. A missing file is an empty hive.
DWORD LoadHive(Hive* hive);

// Runs `change` on the current hive under the writers' lock and, when it succeeds and sets
// *changed, replaces the file with the result. Returns the change's status, or the status of
// the first step that failed (5 for a read-only hive, 1009 for one that does not parse); the
// file is then as it was.
DWORD UpdateHive(const std::function<DWORD(Hive& hive, bool* changed)>& change);

}  // namespace vrex::reg
