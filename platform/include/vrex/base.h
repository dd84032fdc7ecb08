// The platform's fundamental types, with their documented names and widths.
//
// The Windows data model is LLP64: `LONG` and `ULONG` are 32 bits wide. On x86-64 Linux the C
// type `long` is 64 bits, so the platform's names below are fixed-width typedefs and must be used
// wherever the automation contract says `long`.
#pragma once

// The platform's headers are C++20 throughout; an older standard would fail deep inside one of
// them, so say it here, at the first.
#if __cplusplus < 202002L
#error "the vrex headers need C++20 (-std=c++20)"
#endif

#include <cstddef>
#include <cstdint>

#if defined(VREX_BUILDING_PLATFORM)
#define VREX_API __attribute__((visibility("default")))
#else
#define VREX_API
#endif

#define VREX_C_API extern "C" VREX_API

using BYTE = std::uint8_t;
using CHAR = char;
using WORD = std::uint16_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using INT = std::int32_t;
using UINT = std::uint32_t;
using BOOL = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using FLOAT = float;
using DOUBLE = double;
using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using LCID = std::uint32_t;
using DISPID = std::int32_t;
using MEMBERID = DISPID;

// Automation characters are UTF-16 code units.
using OLECHAR = char16_t;
using WCHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;

using HANDLE = void*;
using HMODULE = struct VrexModule*;
using HINSTANCE = HMODULE;
using HRSRC = struct VrexResource*;
using HGLOBAL = void*;

// 64-bit quantities as the platform's structures carry them: two 32-bit halves or one whole.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};

// 100-nanosecond intervals since 1 January 1601 (UTC).
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// Automation date: days since 30 December 1899, fraction = time of day.
using DATE = double;
using VARIANT_BOOL = std::int16_t;
using VARTYPE = std::uint16_t;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_NEUTRAL = 0x0000;
inline constexpr LCID LOCALE_INVARIANT = 0x007F;
inline constexpr LCID LCID_EN_US = 0x0409;
