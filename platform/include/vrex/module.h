// Loaded libraries, their file paths and the resources they carry.
#pragma once

#include "vrex/base.h"
#include "vrex/last_error.h"

// Resource types and ids are either small integers or texts, as on the platform.
inline LPCSTR MAKEINTRESOURCEA(WORD id) {
    return reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(id));
}
inline bool IS_INTRESOURCE(LPCSTR name) {
    return (reinterpret_cast<std::uintptr_t>(name) >> 16) == 0;
}
inline LPCSTR const RT_VERSION = MAKEINTRESOURCEA(16);

// A library loaded once per process; every LoadLibraryA counts, FreeLibrary unloads at zero.
VREX_C_API HMODULE LoadLibraryA(LPCSTR path) noexcept;
VREX_C_API BOOL FreeLibrary(HMODULE module) noexcept;
VREX_C_API void* GetProcAddress(HMODULE module, LPCSTR name) noexcept;
// Null path: the main program.
VREX_C_API HMODULE GetModuleHandleA(LPCSTR path) noexcept;
// Full path of the module's file; the length copied, or 0 with the last error set.
VREX_C_API DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) noexcept;
// This file system has no 8.3 names: the long path is copied.
VREX_C_API DWORD GetShortPathNameA(LPCSTR longPath, LPSTR buffer, DWORD size) noexcept;

VREX_C_API HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) noexcept;
VREX_C_API HGLOBAL LoadResource(HMODULE module, HRSRC resource) noexcept;
VREX_C_API void* LockResource(HGLOBAL data) noexcept;
VREX_C_API DWORD SizeofResource(HMODULE module, HRSRC resource) noexcept;

namespace vrex {
// The module that contains `address` (for a library to find itself), or null.
VREX_API HMODULE ModuleFromAddress(const void* address) noexcept;
}  // namespace vrex
