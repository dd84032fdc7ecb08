// Safe arrays: creation, destruction, deep copy, shape queries and the lock count.
//
// The lock count is updated atomically. The platform leaves it to callers to serialise locking,
// but a torn count would let an array be destroyed under a reader, so the count at least stays
// exact; everything else about one array still belongs to one thread at a time.
#include <cstdlib>
#include <cstring>

#include "safearray_layout.h"
#include "variant_copy.h"
#include "vartype_rules.h"

namespace vrex::detail {

namespace {

std::uint32_t* StoredVartype(const SAFEARRAY* array) {
    auto* prefix = reinterpret_cast<unsigned char*>(const_cast<SAFEARRAY*>(array));
    return reinterpret_cast<std::uint32_t*>(prefix - sizeof(std::uint32_t));
}

std::size_t DescriptorBytes(USHORT dims) {
    const std::size_t raw =
        offsetof(SAFEARRAY, rgsabound) + std::size_t{dims} * sizeof(SAFEARRAYBOUND);
    return (raw + 15) & ~std::size_t{15};
}

USHORT FeaturesFor(VARTYPE type) {
    switch (type) {
        case VT_BSTR:
            return FADF_HAVEVARTYPE | FADF_BSTR;
        case VT_UNKNOWN:
            return FADF_HAVEVARTYPE | FADF_UNKNOWN;
        case VT_DISPATCH:
            return FADF_HAVEVARTYPE | FADF_DISPATCH;
        case VT_VARIANT:
            return FADF_HAVEVARTYPE | FADF_VARIANT;
        default:
            return FADF_HAVEVARTYPE;
    }
}

// Every bound must leave its upper bound representable as a LONG.
bool BoundsRepresentable(const SAFEARRAYBOUND& b) {
    const std::int64_t upper = std::int64_t{b.lLbound} + b.cElements - 1;
    return upper <= INT32_MAX && upper >= INT32_MIN;
}

// Releases what the elements own. Interfaces may run arbitrary code when released, so the
// array is held locked meanwhile: a re-entrant destroy is refused instead of freeing it twice.
void ReleaseElements(SAFEARRAY* array) {
    const USHORT owning = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT;
    if (!(array->fFeatures & owning) || !array->pvData) return;
    std::uint64_t count = 0;
    if (!ElementCount(array, &count)) return;
    LockCount(array).fetch_add(1);
    auto* data = static_cast<unsigned char*>(array->pvData);
    for (std::uint64_t i = 0; i < count; ++i) {
        void* element = data + i * array->cbElements;
        if (array->fFeatures & FADF_BSTR) {
            BSTR* s = static_cast<BSTR*>(element);
            SysFreeString(*s);
            *s = nullptr;
        } else if (array->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
            IUnknown** p = static_cast<IUnknown**>(element);
            if (IUnknown* object = *p) {
                *p = nullptr;
                try {
                    object->Release();
                } catch (...) {
                }
            }
        } else {
            // A nested array that is locked cannot be freed; it is left rather than torn down.
            VariantClear(static_cast<VARIANT*>(element));
        }
    }
    LockCount(array).fetch_sub(1);
}

}  // namespace

bool ArrayVartype(const SAFEARRAY* array, VARTYPE* type) {
    const USHORT f = array->fFeatures;
    if (f & FADF_HAVEVARTYPE) {
        *type = static_cast<VARTYPE>(*StoredVartype(array));
    } else if (f & FADF_RECORD) {
        *type = VT_RECORD;
    } else if (f & FADF_DISPATCH) {
        *type = VT_DISPATCH;
    } else if (f & FADF_UNKNOWN) {
        *type = VT_UNKNOWN;
    } else if (f & FADF_BSTR) {
        *type = VT_BSTR;
    } else if (f & FADF_VARIANT) {
        *type = VT_VARIANT;
    } else {
        return false;
    }
    return true;
}

SAFEARRAY* AllocateArray(VARTYPE type, USHORT dims, const SAFEARRAYBOUND* storedBounds,
                         ULONG elementSize, USHORT features) {
    if (dims == 0 || elementSize == 0) return nullptr;
    std::uint64_t count = 1;
    for (USHORT d = 0; d < dims; ++d) {
        const SAFEARRAYBOUND& b = storedBounds[d];
        if (!BoundsRepresentable(b)) return nullptr;
        if (b.cElements != 0 && count > kMaxArrayDataBytes / b.cElements) return nullptr;
        count *= b.cElements;
    }
    if (count > kMaxArrayDataBytes / elementSize) return nullptr;
    const std::size_t dataBytes = static_cast<std::size_t>(count * elementSize);
    const std::size_t descriptorBytes = DescriptorBytes(dims);
    auto* block =
        static_cast<unsigned char*>(std::calloc(1, kArrayPrefix + descriptorBytes + dataBytes));
    if (!block) return nullptr;
    auto* array = reinterpret_cast<SAFEARRAY*>(block + kArrayPrefix);
    *StoredVartype(array) = type;
    array->cDims = dims;
    array->fFeatures = features;
    array->cbElements = elementSize;
    array->cLocks = 0;
    array->pvData = block + kArrayPrefix + descriptorBytes;
    std::memcpy(array->rgsabound, storedBounds, std::size_t{dims} * sizeof(SAFEARRAYBOUND));
    return array;
}

}  // namespace vrex::detail

using vrex::detail::ArrayElementSize;
using vrex::detail::LockCount;

SAFEARRAY* SafeArrayCreate(VARTYPE type, UINT dims, SAFEARRAYBOUND* bounds) noexcept {
    if (!bounds || dims == 0 || dims > 0xFFFF) return nullptr;
    const ULONG size = ArrayElementSize(type);
    if (size == 0) return nullptr;
    // Stored rightmost dimension first; the caller lists them leftmost first.
    constexpr UINT kOnStack = 8;
    SAFEARRAYBOUND local[kOnStack];
    SAFEARRAYBOUND* stored =
        dims <= kOnStack
            ? local
            : static_cast<SAFEARRAYBOUND*>(std::malloc(std::size_t{dims} * sizeof(SAFEARRAYBOUND)));
    if (!stored) return nullptr;
    for (UINT d = 0; d < dims; ++d) stored[dims - 1 - d] = bounds[d];
    SAFEARRAY* array = vrex::detail::AllocateArray(type, static_cast<USHORT>(dims), stored, size,
                                                   vrex::detail::FeaturesFor(type));
    if (stored != local) std::free(stored);
    return array;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE type, LONG lowerBound, ULONG elements) noexcept {
    const ULONG size = ArrayElementSize(type);
    if (size == 0) return nullptr;
    SAFEARRAYBOUND bound{elements, lowerBound};
    return vrex::detail::AllocateArray(
        type, 1, &bound, size,
        static_cast<USHORT>(vrex::detail::FeaturesFor(type) | FADF_FIXEDSIZE));
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) noexcept {
    if (!array) return S_OK;
    if (LockCount(array).load() != 0) return DISP_E_ARRAYISLOCKED;
    vrex::detail::ReleaseElements(array);
    // An element's release may have locked the array and kept it.
    if (LockCount(array).load() != 0) return DISP_E_ARRAYISLOCKED;
    if (array->fFeatures & vrex::detail::kClientOwnedMemory) return S_OK;
    std::free(reinterpret_cast<unsigned char*>(array) - vrex::detail::kArrayPrefix);
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** out) noexcept {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!source || source->cDims == 0) return E_INVALIDARG;
    std::uint64_t count = 0;
    if (!vrex::detail::ElementCount(source, &count)) return E_INVALIDARG;
    if (count != 0 && !source->pvData) return E_INVALIDARG;
    VARTYPE type = 0;
    const bool typed = vrex::detail::ArrayVartype(source, &type);
    const USHORT features = static_cast<USHORT>(
        (source->fFeatures & ~vrex::detail::kClientOwnedMemory) | (typed ? FADF_HAVEVARTYPE : 0));
    SAFEARRAY* copy = vrex::detail::AllocateArray(typed ? type : 0, source->cDims,
                                                  source->rgsabound, source->cbElements, features);
    if (!copy) return E_OUTOFMEMORY;
    if (count == 0) {
        *out = copy;
        return S_OK;
    }
    const auto* from = static_cast<const unsigned char*>(source->pvData);
    auto* to = static_cast<unsigned char*>(copy->pvData);
    const ULONG size = source->cbElements;
    HRESULT hr = S_OK;
    if (features & FADF_BSTR) {
        for (std::uint64_t i = 0; i < count && SUCCEEDED(hr); ++i) {
            if (!vrex::detail::CopyBstr(*reinterpret_cast<const BSTR*>(from + i * size),
                                        reinterpret_cast<BSTR*>(to + i * size)))
                hr = E_OUTOFMEMORY;
        }
    } else if (features & FADF_VARIANT) {
        for (std::uint64_t i = 0; i < count && SUCCEEDED(hr); ++i) {
            hr = vrex::detail::CopyValueInto(reinterpret_cast<VARIANT*>(to + i * size),
                                             *reinterpret_cast<const VARIANT*>(from + i * size));
        }
    } else {
        std::memcpy(to, from, static_cast<std::size_t>(count * size));
        if (features & (FADF_UNKNOWN | FADF_DISPATCH)) {
            for (std::uint64_t i = 0; i < count; ++i)
                if (IUnknown* p = *reinterpret_cast<IUnknown**>(to + i * size)) p->AddRef();
        }
    }
    if (FAILED(hr)) {
        // The elements not yet reached are still zero, which releases as nothing.
        SafeArrayDestroy(copy);
        return hr;
    }
    *out = copy;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array) noexcept {
    return array ? array->cDims : 0;
}

UINT SafeArrayGetElemsize(SAFEARRAY* array) noexcept {
    return array ? array->cbElements : 0;
}

namespace {

const SAFEARRAYBOUND* BoundOf(SAFEARRAY* array, UINT dim) {
    if (dim < 1 || dim > array->cDims) return nullptr;
    return &array->rgsabound[array->cDims - dim];
}

}  // namespace

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* lowerBound) noexcept {
    if (!array || !lowerBound) return E_INVALIDARG;
    const SAFEARRAYBOUND* b = BoundOf(array, dim);
    if (!b) return DISP_E_BADINDEX;
    *lowerBound = b->lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* upperBound) noexcept {
    if (!array || !upperBound) return E_INVALIDARG;
    const SAFEARRAYBOUND* b = BoundOf(array, dim);
    if (!b) return DISP_E_BADINDEX;
    *upperBound = static_cast<LONG>(std::int64_t{b->lLbound} + b->cElements - 1);
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* type) noexcept {
    if (!array || !type) return E_INVALIDARG;
    return vrex::detail::ArrayVartype(array, type) ? S_OK : E_INVALIDARG;
}

HRESULT SafeArrayLock(SAFEARRAY* array) noexcept {
    if (!array) return E_INVALIDARG;
    auto count = LockCount(array);
    ULONG current = count.load();
    do {
        if (current == UINT32_MAX) return E_UNEXPECTED;
    } while (!count.compare_exchange_weak(current, current + 1));
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* array) noexcept {
    if (!array) return E_INVALIDARG;
    auto count = LockCount(array);
    ULONG current = count.load();
    do {
        if (current == 0) return E_UNEXPECTED;
    } while (!count.compare_exchange_weak(current, current - 1));
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) noexcept {
    if (!array || !data) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(array);
    if (FAILED(hr)) return hr;
    *data = array->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) noexcept {
    return SafeArrayUnlock(array);
}
