// GUIDs and their text forms.
#pragma once

#include "vrex/hresult.h"

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCLSID = CLSID*;

constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_NULL = GUID_NULL;
inline constexpr CLSID CLSID_NULL = GUID_NULL;

VREX_C_API BOOL IsEqualGUID(REFGUID a, REFGUID b) noexcept;
inline BOOL IsEqualIID(REFIID a, REFIID b) noexcept {
    return IsEqualGUID(a, b);
}
inline BOOL IsEqualCLSID(REFCLSID a, REFCLSID b) noexcept {
    return IsEqualGUID(a, b);
}

// Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and its terminator; returns the characters
// written including the terminator, or 0 when cchMax is below 39.
VREX_C_API int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax) noexcept;
// Parses the braced form; CO_E_CLASSSTRING for anything else.
VREX_C_API HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) noexcept;
VREX_C_API HRESULT IIDFromString(LPCOLESTR text, IID* iid) noexcept;
