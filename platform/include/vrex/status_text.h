// Texts for the platform's status codes, as its message function gives them, so that every
// program says the same words for the same code instead of keeping a table of its own.
//
// A code is a system error number (2, 32, 1009 ...) or an HRESULT; an HRESULT of the Win32
// facility (0x8007xxxx) has the text of its system error. ERROR_BADDB (1009) and its HRESULT
// 0x800703F1 carry, where the calling thread's last registry read failed to parse the hive,
// the hive's path, the line and what is wrong there.
#pragma once

#include <string>

#include "vrex/base.h"
#include "vrex/hresult.h"

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

namespace vrex {

// The text of `code` without a line ending; "Unknown status 0x...." for a code it does not
// know. Throws std::bad_alloc only.
VREX_API std::string StatusText(HRESULT code);
// The problem the calling thread's last registry read found in the hive ("<path> line N:
// reason"); empty when that read parsed, or failed for another reason.
VREX_API std::string LastRegistryProblem();

}  // namespace vrex

// The platform's message function for its own codes: FORMAT_MESSAGE_FROM_SYSTEM, optionally
// with FORMAT_MESSAGE_IGNORE_INSERTS (the texts have no inserts) and a width in
// FORMAT_MESSAGE_MAX_WIDTH_MASK (0: the text ends in "\r\n", as the platform's do; a width: no
// line ending). Any language. FORMAT_MESSAGE_ALLOCATE_BUFFER, _FROM_STRING and _FROM_HMODULE
// are refused with 87. Returns the characters written, terminator not counted; 0 with the last
// error set on failure: 317 for an unknown code, 122 for a buffer too small.
VREX_C_API DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId,
                                LPSTR buffer, DWORD size, void* arguments) noexcept;
VREX_C_API DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId,
                                LPWSTR buffer, DWORD size, void* arguments) noexcept;
