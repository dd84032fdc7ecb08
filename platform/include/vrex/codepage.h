// The system's ANSI code page and the locale-independent case-insensitive comparison.
//
// The ANSI code page is 1252 unless VREX_ACP names another Windows code page (1250-1258, 874,
// 932, 936, 949, 950, or 65001 for UTF-8); it is read once per process, and an unknown value
// gives 1252. Conversions never fail on bad input: a character that the code page cannot hold
// becomes '?' (there is no "best fit" to a look-alike), a byte that the code page leaves
// undefined keeps its number (0x81 <-> U+0081), and an ill-formed byte sequence or an unpaired
// surrogate becomes U+FFFD (or '?' where U+FFFD cannot be held).
//
// Case-insensitive comparison folds both texts as UTF-16 with simple Unicode case folding and
// compares code units; it does not depend on the process locale (no Turkic i rules, ß is not ss).
#pragma once

#include <string>
#include <string_view>

#include "vrex/base.h"
#include "vrex/last_error.h"

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD MB_PRECOMPOSED = 0x00000001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;

inline constexpr DWORD NORM_IGNORECASE = 0x00000001;
inline constexpr DWORD LINGUISTIC_IGNORECASE = 0x00000010;
inline constexpr DWORD SORT_STRINGSORT = 0x00001000;
inline constexpr int CSTR_LESS_THAN = 1;
inline constexpr int CSTR_EQUAL = 2;
inline constexpr int CSTR_GREATER_THAN = 3;

VREX_C_API UINT GetACP() noexcept;
// As the platform's: with a 0-sized output they return the size needed; `inLength` -1 means
// zero-terminated (the terminator then counts); a short output fails with
// ERROR_INSUFFICIENT_BUFFER. `codePage` is CP_ACP, CP_UTF8 or one of the code pages above.
// MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS (UTF-8 only) turn ill-formed input into a failure
// with ERROR_NO_UNICODE_TRANSLATION; other flags that would change the mapping are refused with
// ERROR_INVALID_FLAGS. For CP_UTF8, `defaultChar` and `usedDefault` must be null.
VREX_C_API int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR in, int inLength, LPWSTR out,
                                   int outLength) noexcept;
VREX_C_API int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR in, int inLength, LPSTR out,
                                   int outLength, LPCSTR defaultChar, BOOL* usedDefault) noexcept;
// CSTR_LESS_THAN / CSTR_EQUAL / CSTR_GREATER_THAN, 0 on bad arguments (last error set). A
// negative length means zero-terminated. NORM_IGNORECASE (or LINGUISTIC_IGNORECASE) folds case;
// `lcid` takes no part. The A form reads both texts in the ANSI code page.
VREX_C_API int CompareStringA(LCID lcid, DWORD flags, LPCSTR a, int aLength, LPCSTR b,
                              int bLength) noexcept;
VREX_C_API int CompareStringW(LCID lcid, DWORD flags, LPCWSTR a, int aLength, LPCWSTR b,
                              int bLength) noexcept;
// <0, 0, >0; 0 means equal without regard to case. A null text counts as empty.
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
// Compares two ANSI texts as UTF-16 after case folding: <0, 0 (equal), >0. Each text ends at
// its first zero byte, as 8-bit text does. Throws std::bad_alloc only.
VREX_API int CompareAnsiNoCase(std::string_view a, std::string_view b);
// The form under which CompareAnsiNoCase sees an ANSI text: up to its first zero byte, as UTF-16,
// each unit case-folded. Two texts compare equal exactly when these are equal, so it can key a
// hash of texts that match without regard to case. Throws std::bad_alloc only.
VREX_API std::u16string FoldAnsiNoCase(std::string_view text);
}  // namespace vrex
