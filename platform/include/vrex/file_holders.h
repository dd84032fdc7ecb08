// Who else has a file open, asked without opening anything that could refuse them.
#pragma once

#include "vrex/file.h"

namespace vrex {

// Whether another handle (of this process or another) has any of `access` (GENERIC_READ,
// GENERIC_WRITE, DELETE) on the file open in `file`. The question takes no share lock, so it
// never makes another opener fail. 6 for a closed file.
VREX_API DWORD OthersHoldFile(const File& file, DWORD access, bool* held) noexcept;

}  // namespace vrex
