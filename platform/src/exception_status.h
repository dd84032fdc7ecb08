// The status a noexcept entry point answers with when what it called threw.
#pragma once

#include <new>

#include "vrex/base.h"
#include "vrex/hresult.h"

namespace vrex::internal {

// Call only while an exception is being handled (inside a catch block): a failed allocation is
// ERROR_NOT_ENOUGH_MEMORY, anything else ERROR_GEN_FAILURE.
inline DWORD StatusOfCurrentException() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_GEN_FAILURE;
    }
}

}  // namespace vrex::internal
