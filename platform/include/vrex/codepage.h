// The system's ANSI code page and the locale-independent case-insensitive comparison.
//
// The ANSI code page is 1252 unless VREX_ACP names another Windows code page (1250-1258, 874,
// 932, 936, 949, 950, or 65001 for UTF-8). Conversions never fail on bad input: a character that
// the code page cannot hold becomes '?'.
#pragma once

#include <string>
#include <string_view>

#include "vrex/base.h"

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD NORM_IGNORECASE = 0x00000001;
inline constexpr int CSTR_LESS_THAN = 1;
inline constexpr int CSTR_EQUAL = 2;
inline constexpr int CSTR_GREATER_THAN = 3;

VREX_C_API UINT GetACP() noexcept;
// As the platform's: with a 0-sized output they return the size needed; `inLength` -1 means
// zero-terminated (the terminator then counts).
VREX_C_API int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR in, int inLength, LPWSTR out,
                                   int outLength) noexcept;
VREX_C_API int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR in, int inLength, LPSTR out,
                                   int outLength, LPCSTR defaultChar, BOOL* usedDefault) noexcept;
// CSTR_LESS_THAN / CSTR_EQUAL / CSTR_GREATER_THAN, 0 on bad arguments.
VREX_C_API int CompareStringA(LCID lcid, DWORD flags, LPCSTR a, int aLength, LPCSTR b,
                              int bLength) noexcept;
VREX_C_API int CompareStringW(LCID lcid, DWORD flags, LPCWSTR a, int aLength, LPCWSTR b,
                              int bLength) noexcept;
// <0, 0, >0; 0 means equal without regard to case.
VREX_C_API int lstrcmpiA(LPCSTR a, LPCSTR b) noexcept;
VREX_C_API int lstrcmpiW(LPCWSTR a, LPCWSTR b) noexcept;

namespace vrex {
// ANSI code page text to UTF-16 and back; throw std::bad_alloc only.
VREX_API std::u16string AnsiToWide(std::string_view ansi);
VREX_API std::string WideToAnsi(std::u16string_view wide);
VREX_API std::string WideToUtf8(std::u16string_view wide);
VREX_API std::u16string Utf8ToWide(std::string_view utf8);
// Simple Unicode case folding of one UTF-16 code unit (characters outside the BMP are kept).
VREX_API char16_t FoldCase(char16_t c) noexcept;
// Compares two ANSI texts as UTF-16 after case folding: <0, 0 (equal), >0.
VREX_API int CompareAnsiNoCase(std::string_view a, std::string_view b);
}  // namespace vrex
