// CRegistryKey: one open registry key, closed when the holder goes away, read in the forms the
// component needs. A holder is a local object of the function that reads the registry; it is
// not shared between threads.
//
// Names and texts are 8-bit texts of the ANSI code page. Operations return the registry's status
// (0 success, else a system error such as 2, 5, 234, 259) or fall back to a default; none throws.
#pragma once

#include <string>

#include "vrex/registry.h"

namespace vrexlog {

class CRegistryKey {
  public:
    CRegistryKey() noexcept = default;
    CRegistryKey(const CRegistryKey&) = delete;
    CRegistryKey& operator=(const CRegistryKey&) = delete;
    ~CRegistryKey() { Close(); }

    // Opens `path` under `parent`. On success the key held before is closed and that close's
    // status is the result; on failure the holder keeps what it held. The enumeration positions
    // stay where they were.
    LONG Open(HKEY parent, const char* path, REGSAM access) noexcept;
    // Releases the key; 0 when none was held.
    LONG Close() noexcept;
    HKEY Key() const noexcept { return key_; }

    // The value's data as text up to its first zero byte (all of it when it has none), whatever
    // its type; the default (empty text for a null default) when the value is missing, has no
    // data or cannot be read.
    std::string QueryString(const char* valueName,
                            const char* defaultText = nullptr) const noexcept;

    // Size in bytes of the value's data (0 before the query).
    LONG QueryValueSize(const char* valueName, DWORD* size) const noexcept;
    // The value's bytes; `*size` is the buffer's size in and the data's size out.
    LONG QueryValueData(void* buffer, const char* valueName, DWORD* size) const noexcept;
    // The value's type code (0 before the query).
    LONG QueryValueType(const char* valueName, DWORD* type) const noexcept;
    // At most 4 bytes of the value, of any type; shorter data is widened with zeros. `*value` is
    // written only on success.
    LONG QueryDword(DWORD* value, const char* valueName) const noexcept;
    DWORD QueryDword(const char* valueName, DWORD defaultValue) const noexcept;
    // A REG_DWORD's number, or a REG_SZ's text read as "%li" does (leading blanks, a sign, then
    // decimal, 0x hexadecimal or 0 octal), limited to the 32-bit range; the default otherwise.
    LONG QueryNumber(const char* valueName, LONG defaultValue) const noexcept;
    // At most `bufferSize` bytes of the value; the count read is not reported.
    LONG QueryBinary(const char* valueName, void* buffer, DWORD bufferSize) const noexcept;
    LONG SetBinary(const char* valueName, const void* bytes, DWORD count) noexcept;

    void ResetKeyEnum() noexcept { keyIndex_ = 0; }
    // 1 and the next subkey's name (empty when that one name could not be read), the position
    // moving on; 0 at the end, or when the key cannot be enumerated at all, the position kept.
    int NextKeyName(std::string& name) noexcept;
    void ResetValueEnum() noexcept { valueIndex_ = 0; }
    // As NextKeyName, for the names of values.
    int NextValueName(std::string& name) noexcept;

  private:
    HKEY key_ = nullptr;
    ULONG keyIndex_ = 0;
    ULONG valueIndex_ = 0;
};

}  // namespace vrexlog
