// The hive file on disk: reading it, and replacing it under the writers' lock.
#pragma once

#include <functional>
#include <memory>

#include "registry_hive.h"

namespace vrex::reg {

// A parsed hive shared by every reader that finds the file unchanged; never changed in place,
// except the hive of a thread's batch (vrex/registry_batch.h), which that thread's writes change.
using HiveSnapshot = std::shared_ptr<const Hive>;

// The hive as it is on disk now: the last one parsed while the file is the same (one stat(2)),
// else parsed anew. A missing file is an empty hive; anything but a regular file of at most
// 64 MiB is a damaged one (1009), a folder an unreadable one (5). In a batch: the batch's hive.
DWORD LoadHive(HiveSnapshot* hive);

// Runs `change` on the current hive under the writers' lock and, when it succeeds and sets
// *changed, replaces the file with the result. Returns the change's status, or the status of
// the first step that failed (5 for a read-only hive, 1009 for one that does not parse, 1013
// for a result larger than a reader takes); the file is then as it was.
//
// In a batch `change` runs on the batch's hive itself, with no copy to fall back on, so a change
// that fails must fail before it changes anything; the file is written by the batch's Commit.
DWORD UpdateHive(const std::function<DWORD(Hive& hive, bool* changed)>& change);

}  // namespace vrex::reg
