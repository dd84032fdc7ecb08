// Automation strings (BSTR), values (VARIANT) and safe arrays, with the platform's layouts.
//
// BSTR: a pointer to UTF-16 text preceded by a 4-byte byte count and followed by a zero
// terminator (a whole zero OLECHAR, also after an odd byte count); embedded zeros are kept, and a
// null BSTR is a valid empty string. A string asked for without text is zero-filled.
// VARIANT: a 16-bit type tag, three reserved words, then an 8-byte-aligned union; 24 bytes on
// x86-64. It is a plain C struct (trivially copyable, standard layout) so that a VARIANT passed
// by value follows the C calling convention; RAII holders live in vrex/holders.h.
// SAFEARRAY: rgsabound lists the dimensions rightmost first (rgsabound[cDims - 1] is dimension
// 1), while SafeArrayCreate's bounds and the index vectors of SafeArrayGetElement/PutElement list
// them leftmost first; the data is column-major (dimension 1 varies fastest). Arrays whose data
// would reach 2 GiB are refused (null) rather than allocated.
// Records (VT_RECORD) are not supported: there is no IRecordInfo here, and such a value is
// refused with DISP_E_BADVARTYPE.
#pragma once

#include "vrex/unknown.h"

struct IDispatch;
struct IRecordInfo;

using BSTR = OLECHAR*;
using LPBSTR = BSTR*;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_PTR = 26,
    VT_SAFEARRAY = 27,
    VT_CARRAY = 28,
    VT_USERDEFINED = 29,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_RECORD = 36,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_RESERVED = 0x8000,
    VT_TYPEMASK = 0x0FFF,
};

union CY {
    struct {
        std::uint32_t Lo;
        std::int32_t Hi;
    };
    LONGLONG int64;
};

struct DECIMAL {
    USHORT wReserved;
    BYTE scale;
    BYTE sign;
    ULONG Hi32;
    ULONGLONG Lo64;
};

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY*;

inline constexpr USHORT FADF_AUTO = 0x0001;
inline constexpr USHORT FADF_STATIC = 0x0002;
inline constexpr USHORT FADF_EMBEDDED = 0x0004;
inline constexpr USHORT FADF_FIXEDSIZE = 0x0010;
inline constexpr USHORT FADF_RECORD = 0x0020;
inline constexpr USHORT FADF_HAVEIID = 0x0040;
inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_UNKNOWN = 0x0200;
inline constexpr USHORT FADF_DISPATCH = 0x0400;
inline constexpr USHORT FADF_VARIANT = 0x0800;

struct VARIANT {
    union {
        struct {
            VARTYPE vt;
            WORD wReserved1;
            WORD wReserved2;
            WORD wReserved3;
            union {
                LONGLONG llVal;
                LONG lVal;
                BYTE bVal;
                SHORT iVal;
                FLOAT fltVal;
                DOUBLE dblVal;
                VARIANT_BOOL boolVal;
                SCODE scode;
                CY cyVal;
                DATE date;
                BSTR bstrVal;
                IUnknown* punkVal;
                IDispatch* pdispVal;
                SAFEARRAY* parray;
                BYTE* pbVal;
                SHORT* piVal;
                LONG* plVal;
                LONGLONG* pllVal;
                FLOAT* pfltVal;
                DOUBLE* pdblVal;
                VARIANT_BOOL* pboolVal;
                SCODE* pscode;
                CY* pcyVal;
                DATE* pdate;
                BSTR* pbstrVal;
                IUnknown** ppunkVal;
                IDispatch** ppdispVal;
                SAFEARRAY** pparray;
                VARIANT* pvarVal;
                void* byref;
                CHAR cVal;
                USHORT uiVal;
                ULONG ulVal;
                ULONGLONG ullVal;
                INT intVal;
                UINT uintVal;
                DECIMAL* pdecVal;
                CHAR* pcVal;
                USHORT* puiVal;
                ULONG* pulVal;
                ULONGLONG* pullVal;
                INT* pintVal;
                UINT* puintVal;
                struct {
                    void* pvRecord;
                    IRecordInfo* pRecInfo;
                } brecVal;
            };
        };
        DECIMAL decVal;
    };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

static_assert(sizeof(VARIANT) == 24, "VARIANT must keep the platform's layout");
static_assert(offsetof(VARIANT, llVal) == 8, "the value of a VARIANT starts at byte 8");
// 24 bytes on 32-bit systems; on x86-64 pvData is 8-aligned, so one bound ends at byte 32.
static_assert(sizeof(SAFEARRAY) == 32, "SAFEARRAY must keep the platform's layout");
static_assert(offsetof(SAFEARRAY, pvData) == 16 && offsetof(SAFEARRAY, rgsabound) == 24,
              "SAFEARRAY must keep the platform's layout");

// VariantChangeType flags.
inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;
inline constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
inline constexpr USHORT VARIANT_LOCALBOOL = 0x10;

// --- automation strings ---------------------------------------------------------------------
VREX_C_API BSTR SysAllocString(const OLECHAR* text) noexcept;
VREX_C_API BSTR SysAllocStringLen(const OLECHAR* text, UINT length) noexcept;
VREX_C_API BSTR SysAllocStringByteLen(LPCSTR bytes, UINT byteLength) noexcept;
VREX_C_API INT SysReAllocString(BSTR* target, const OLECHAR* text) noexcept;
VREX_C_API INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length) noexcept;
VREX_C_API void SysFreeString(BSTR text) noexcept;
VREX_C_API UINT SysStringLen(BSTR text) noexcept;
VREX_C_API UINT SysStringByteLen(BSTR text) noexcept;

// --- values ---------------------------------------------------------------------------------
VREX_C_API void VariantInit(VARIANT* value) noexcept;
VREX_C_API HRESULT VariantClear(VARIANT* value) noexcept;
VREX_C_API HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) noexcept;
VREX_C_API HRESULT VariantCopyInd(VARIANT* destination, const VARIANT* source) noexcept;
// Converts between VT_EMPTY, VT_NULL, VT_I1..VT_UI8, VT_INT, VT_UINT, VT_R4, VT_R8, VT_CY,
// VT_BOOL, VT_DATE, VT_BSTR, VT_UNKNOWN and VT_DISPATCH; a source given by reference is read
// through, and destination == source converts in place. Text is read and written as the en-US
// locale does, whatever the LCID. Reals round to integers half to even; DISP_E_OVERFLOW for a
// value out of the target's range, DISP_E_TYPEMISMATCH for an impossible conversion or a text
// that is not a number, DISP_E_BADVARTYPE for an invalid type tag. On failure the destination
// is left as it was.
VREX_C_API HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, USHORT flags,
                                     VARTYPE type) noexcept;
VREX_C_API HRESULT VariantChangeTypeEx(VARIANT* destination, const VARIANT* source, LCID lcid,
                                       USHORT flags, VARTYPE type) noexcept;

// --- safe arrays ----------------------------------------------------------------------------
VREX_C_API SAFEARRAY* SafeArrayCreate(VARTYPE type, UINT dims, SAFEARRAYBOUND* bounds) noexcept;
VREX_C_API SAFEARRAY* SafeArrayCreateVector(VARTYPE type, LONG lowerBound, ULONG elements) noexcept;
VREX_C_API HRESULT SafeArrayDestroy(SAFEARRAY* array) noexcept;
VREX_C_API HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** out) noexcept;
VREX_C_API UINT SafeArrayGetDim(SAFEARRAY* array) noexcept;
VREX_C_API UINT SafeArrayGetElemsize(SAFEARRAY* array) noexcept;
VREX_C_API HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* lowerBound) noexcept;
VREX_C_API HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* upperBound) noexcept;
VREX_C_API HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* type) noexcept;
VREX_C_API HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) noexcept;
VREX_C_API HRESULT SafeArrayUnaccessData(SAFEARRAY* array) noexcept;
VREX_C_API HRESULT SafeArrayLock(SAFEARRAY* array) noexcept;
VREX_C_API HRESULT SafeArrayUnlock(SAFEARRAY* array) noexcept;
VREX_C_API HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* element) noexcept;
VREX_C_API HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* element) noexcept;
