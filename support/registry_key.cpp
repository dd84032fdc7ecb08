#include "support/registry_key.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vrexlog {
namespace {

// Statuses after which asking for the next item would fail the same way for ever: the holder,
// its key or the whole hive is unusable. An enumeration stops there instead of spinning.
bool EndsEnumeration(LONG status) {
    return status != ERROR_SUCCESS && status != ERROR_MORE_DATA;
}

// Longest names, in bytes of a double-byte code page, with their terminator.
constexpr DWORD kMaxKeyNameBytes = 2 * 255 + 1;
constexpr DWORD kMaxValueNameBytes = 2 * 16383 + 1;

// One step of an enumeration: reads the name at `index` into a buffer that starts at `first`
// bytes and grows up to `most` while the name does not fit.
template <class Read>
int NextName(ULONG& index, std::string& name, DWORD first, DWORD most, Read read) noexcept {
    LONG status;
    std::vector<char> buffer;
    try {
        buffer.resize(first);
        while (true) {
            auto size = static_cast<DWORD>(buffer.size());
            status = read(index, buffer.data(), &size);
            if (status != ERROR_MORE_DATA || buffer.size() >= most) break;
            buffer.resize(std::min<std::size_t>(buffer.size() * 2 + 260, most));
        }
    } catch (...) {
        return 0;  // without memory for a name the enumeration cannot go on
    }
    if (EndsEnumeration(status)) return 0;
    ++index;
    try {
        name.assign(status == ERROR_SUCCESS ? buffer.data() : "");
    } catch (...) {
        name.clear();
    }
    return 1;
}

}  // namespace

LONG CRegistryKey::Open(HKEY parent, const char* path, REGSAM access) noexcept {
    HKEY opened = nullptr;
    LONG status = RegOpenKeyExA(parent, path, 0, access, &opened);
    if (status != ERROR_SUCCESS) return status;
    LONG closed = Close();
    key_ = opened;
    return closed;
}

LONG CRegistryKey::Close() noexcept {
    if (!key_) return ERROR_SUCCESS;
    LONG status = RegCloseKey(key_);
    key_ = nullptr;
    return status;
}

std::string CRegistryKey::QueryString(const char* valueName,
                                      const char* defaultText) const noexcept {
    try {
        // Most values fit the first buffer, so one query (one look at the hive) reads them; a
        // longer one is told its size and read again.
        std::vector<char> buffer(256, '\0');
        DWORD size = static_cast<DWORD>(buffer.size() - 1);
        DWORD type = 0;
        LONG status = RegQueryValueExA(key_, valueName, nullptr, &type,
                                       reinterpret_cast<BYTE*>(buffer.data()), &size);
        if (status == ERROR_MORE_DATA) {
            // One byte more than the data, so that the text is terminated even when it is not.
            buffer.assign(static_cast<std::size_t>(size) + 1, '\0');
            status = RegQueryValueExA(key_, valueName, nullptr, &type,
                                      reinterpret_cast<BYTE*>(buffer.data()), &size);
        }
        if (status == ERROR_SUCCESS && size > 0) {
            const void* zero = std::memchr(buffer.data(), '\0', size);
            std::size_t length =
                zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - buffer.data())
                     : size;
            return std::string(buffer.data(), length);
        }
    } catch (...) {
    }
    try {
        return defaultText ? std::string(defaultText) : std::string();
    } catch (...) {
        return std::string();
    }
}

LONG CRegistryKey::QueryValueSize(const char* valueName, DWORD* size) const noexcept {
    if (!size) return ERROR_INVALID_PARAMETER;
    *size = 0;
    return RegQueryValueExA(key_, valueName, nullptr, nullptr, nullptr, size);
}

LONG CRegistryKey::QueryValueData(void* buffer, const char* valueName, DWORD* size) const noexcept {
    if (!size) return ERROR_INVALID_PARAMETER;
    return RegQueryValueExA(key_, valueName, nullptr, nullptr, static_cast<BYTE*>(buffer), size);
}

LONG CRegistryKey::QueryValueType(const char* valueName, DWORD* type) const noexcept {
    if (!type) return ERROR_INVALID_PARAMETER;
    *type = 0;
    return RegQueryValueExA(key_, valueName, nullptr, type, nullptr, nullptr);
}

LONG CRegistryKey::QueryDword(DWORD* value, const char* valueName) const noexcept {
    if (!value) return ERROR_INVALID_PARAMETER;
    DWORD number = 0;
    DWORD size = sizeof number;
    LONG status = RegQueryValueExA(key_, valueName, nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(&number), &size);
    if (status == ERROR_SUCCESS) *value = number;
    return status;
}

DWORD CRegistryKey::QueryDword(const char* valueName, DWORD defaultValue) const noexcept {
    DWORD number = 0;
    return QueryDword(&number, valueName) == ERROR_SUCCESS ? number : defaultValue;
}

LONG CRegistryKey::QueryNumber(const char* valueName, LONG defaultValue) const noexcept {
    DWORD type = 0;
    if (QueryValueType(valueName, &type) != ERROR_SUCCESS) return defaultValue;
    if (type == REG_DWORD) {
        DWORD number = 0;
        if (QueryDword(&number, valueName) != ERROR_SUCCESS) return defaultValue;
        return static_cast<LONG>(number);
    }
    if (type != REG_SZ) return defaultValue;
    std::string text = QueryString(valueName, nullptr);
    if (text.empty()) return defaultValue;
    // strtol with base 0 reads exactly what "%li" reads; out of range it stops at the limit.
    char* end = nullptr;
    long number = std::strtol(text.c_str(), &end, 0);
    if (end == text.c_str()) return defaultValue;
    if (number > INT32_MAX) return INT32_MAX;
    if (number < INT32_MIN) return INT32_MIN;
    return static_cast<LONG>(number);
}

LONG CRegistryKey::QueryBinary(const char* valueName, void* buffer,
                               DWORD bufferSize) const noexcept {
    DWORD size = bufferSize;
    return RegQueryValueExA(key_, valueName, nullptr, nullptr, static_cast<BYTE*>(buffer), &size);
}

LONG CRegistryKey::SetBinary(const char* valueName, const void* bytes, DWORD count) noexcept {
    return RegSetValueExA(key_, valueName, 0, REG_BINARY, static_cast<const BYTE*>(bytes), count);
}

int CRegistryKey::NextKeyName(std::string& name) noexcept {
    return NextName(
        keyIndex_, name, 261, kMaxKeyNameBytes, [this](ULONG index, char* buffer, DWORD* size) {
            return RegEnumKeyExA(key_, index, buffer, size, nullptr, nullptr, nullptr, nullptr);
        });
}

int CRegistryKey::NextValueName(std::string& name) noexcept {
    // The data is not wanted, so none is asked for: only the name's buffer may have to grow.
    return NextName(
        valueIndex_, name, 260, kMaxValueNameBytes, [this](ULONG index, char* buffer, DWORD* size) {
            return RegEnumValueA(key_, index, buffer, size, nullptr, nullptr, nullptr, nullptr);
        });
}

}  // namespace vrexlog
