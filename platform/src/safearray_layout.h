// How this platform lays out the safe arrays it creates, and the arithmetic on their shape.
//
// One heap block per array:
//
//   [16-byte prefix | SAFEARRAY with cDims bounds | padding to 16 | element data]
//
// The prefix ends with the element VARTYPE, 4 bytes before the descriptor, where the platform
// keeps it for arrays marked FADF_HAVEVARTYPE. As on the platform, rgsabound lists the
// dimensions rightmost first: rgsabound[cDims - 1] is dimension 1, the first bound given to
// SafeArrayCreate. Index vectors (SafeArrayGetElement) list them leftmost first, and the data is
// in column-major order: dimension 1 varies fastest.
//
// Descriptors that a client built itself (FADF_AUTO, FADF_STATIC, FADF_EMBEDDED) are read and
// written like ours, but their memory is never freed here.
#pragma once

#include <atomic>
#include <cstdint>

#include "vrex/oleauto.h"

namespace vrex::detail {

inline constexpr std::size_t kArrayPrefix = 16;
// Arrays whose data would reach 2 GiB are refused before anything is allocated: element counts
// and byte counts of the automation contract are 32-bit.
inline constexpr std::uint64_t kMaxArrayDataBytes = 0x7FFFFFFF;
inline constexpr USHORT kClientOwnedMemory = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;

inline std::atomic_ref<ULONG> LockCount(SAFEARRAY* array) {
    return std::atomic_ref<ULONG>(array->cLocks);
}

// The number of elements, or false when it overflows (only a client-built descriptor can).
inline bool ElementCount(const SAFEARRAY* array, std::uint64_t* count) {
    std::uint64_t n = 1;
    for (USHORT d = 0; d < array->cDims; ++d) {
        const std::uint64_t c = array->rgsabound[d].cElements;
        if (c != 0 && n > kMaxArrayDataBytes / c) return false;
        n *= c;
    }
    *count = array->cDims ? n : 0;
    return true;
}

// The address of the element at `indices` (leftmost dimension first), or null when an index
// lies outside its dimension.
inline void* ElementAt(SAFEARRAY* array, const LONG* indices) {
    std::uint64_t offset = 0;
    std::uint64_t stride = 1;
    for (USHORT d = 0; d < array->cDims; ++d) {
        const SAFEARRAYBOUND& bound = array->rgsabound[array->cDims - 1 - d];
        const std::int64_t relative = std::int64_t{indices[d]} - bound.lLbound;
        if (relative < 0 || relative >= std::int64_t{bound.cElements}) return nullptr;
        offset += static_cast<std::uint64_t>(relative) * stride;
        stride *= bound.cElements;
    }
    return static_cast<unsigned char*>(array->pvData) + offset * array->cbElements;
}

// The element type, from the stored VARTYPE or from the feature flags; false when neither says.
bool ArrayVartype(const SAFEARRAY* array, VARTYPE* type);

// Allocates an array whose bounds are given in stored order (rightmost first), zero-filled.
// Null for a shape or size that cannot be honoured.
SAFEARRAY* AllocateArray(VARTYPE type, USHORT dims, const SAFEARRAYBOUND* storedBounds,
                         ULONG elementSize, USHORT features);

}  // namespace vrex::detail
