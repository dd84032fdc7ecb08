// Many registry writes of one thread made as one replace of the hive file.
//
// Each registry write rewrites the whole hive, so a registration of a few dozen values into a hive
// of thousands of keys would otherwise parse and write the hive as many times. While a batch lives,
// the writes of the thread that made it change a hive held in memory instead, and that thread's
// reads see them; Commit writes the hive once, and a batch that ends without Commit writes nothing.
//
// The batch holds the writers' lock (vrex/registry.h) from its start to its end: other threads and
// processes read the hive as the file holds it, and their writes wait until the batch ends, as
// they wait for any writer. So a thread in a batch must not wait for another thread's registry
// write, which would wait for it in turn. A batch begun while the thread is in one joins that one:
// only the outermost writes, when it is committed.
//
// When the hive cannot be written (no write permission bit, damaged, its lock not to be had),
// every write in the batch fails with the status a write would have given, and reads go to the
// file as they do outside a batch.
#pragma once

#include "vrex/base.h"

namespace vrex {

class VREX_API RegistryBatch {
  public:
    RegistryBatch() noexcept;
    ~RegistryBatch();
    RegistryBatch(const RegistryBatch&) = delete;
    RegistryBatch& operator=(const RegistryBatch&) = delete;

    // Writes the batch's changes in one replace of the hive, when there are any, and ends the
    // batch: the thread's later writes go to the file again. Returns 0, or the status that kept the
    // changes from the file (5 for a hive that became read-only, 1013 for a result larger than a
    // reader takes, a write's own failure); the file is then as it was. A joined batch writes
    // nothing and returns 0 unless the batch has already lost changes.
    DWORD Commit() noexcept;

  private:
    bool ended_ = false;
};

}  // namespace vrex
