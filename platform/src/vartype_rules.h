// Which type tags a VARIANT and a safe array may carry, and how wide an array element is.
//
// Records (VT_RECORD) are not offered: this platform has no IRecordInfo, so a value that claims
// to hold one could be neither copied nor released, and is refused as a bad type everywhere.
#pragma once

#include "vrex/oleauto.h"

namespace vrex::detail {

// A base type (no VT_ARRAY / VT_BYREF bits) that a safe array can hold; 0 if it cannot.
constexpr ULONG ArrayElementSize(VARTYPE base) {
    switch (base) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
            return 8;
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_UNKNOWN:
            return sizeof(void*);
        case VT_DECIMAL:
            return sizeof(DECIMAL);
        case VT_VARIANT:
            return sizeof(VARIANT);
        default:
            return 0;
    }
}

// A base type that a VARIANT can hold by value.
constexpr bool IsByValueType(VARTYPE base) {
    return base == VT_EMPTY || base == VT_NULL ||
           (base != VT_VARIANT && ArrayElementSize(base) != 0);
}

// A complete type tag that a VARIANT may carry: a by-value type, a reference to one (or to a
// VARIANT), an array of an element type, or a reference to such an array.
constexpr bool IsValidVariantType(VARTYPE vt) {
    constexpr VARTYPE kFlags = VT_ARRAY | VT_BYREF;
    if (vt & ~(kFlags | VT_TYPEMASK)) return false;
    const VARTYPE base = vt & VT_TYPEMASK;
    if (vt & VT_ARRAY) return ArrayElementSize(base) != 0;
    if (vt & VT_BYREF) return ArrayElementSize(base) != 0;
    return IsByValueType(base);
}

}  // namespace vrex::detail
