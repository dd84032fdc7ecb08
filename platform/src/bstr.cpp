// Automation strings.
//
// One heap block per string: a 4-byte count of the data bytes, the data, then two zero bytes.
// The BSTR points at the data, so it reads as a zero-terminated UTF-16 text while the count keeps
// embedded zeros and odd byte lengths (SysAllocStringByteLen) exact. The terminator is always a
// whole zero OLECHAR after the last data byte, even when that byte ends half a character.
#include <cstdlib>
#include <cstring>
#include <string>

#include "vrex/oleauto.h"

namespace {

using ByteCount = std::uint32_t;
constexpr std::size_t kPrefix = sizeof(ByteCount);
constexpr std::size_t kTerminator = sizeof(OLECHAR);
// Strings of 2 GiB and more are refused: callers hold lengths in signed 32-bit integers, and
// such a request is a corrupted length far more often than a real text.
constexpr std::uint64_t kMaxBytes = 0x7FFFFFFF;

unsigned char* BlockOf(BSTR text) {
    return reinterpret_cast<unsigned char*>(text) - kPrefix;
}

ByteCount StoredBytes(BSTR text) {
    ByteCount n;
    std::memcpy(&n, BlockOf(text), sizeof n);
    return n;
}

// `bytes` may be null: the data is then zero-filled rather than left uninitialised, so a caller
// that forgets to fill it reads zeros instead of old heap contents.
BSTR AllocBytes(const void* bytes, std::uint64_t byteLength) noexcept {
    if (byteLength > kMaxBytes) return nullptr;
    const std::size_t n = static_cast<std::size_t>(byteLength);
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + n + kTerminator));
    if (!block) return nullptr;
    const ByteCount count = static_cast<ByteCount>(n);
    std::memcpy(block, &count, sizeof count);
    if (bytes)
        std::memcpy(block + kPrefix, bytes, n);
    else
        std::memset(block + kPrefix, 0, n);
    std::memset(block + kPrefix + n, 0, kTerminator);
    return reinterpret_cast<BSTR>(block + kPrefix);
}

BSTR AllocChars(const OLECHAR* text, std::uint64_t length) noexcept {
    return AllocBytes(text, length * sizeof(OLECHAR));
}

// The new string is built before the old one is freed, so `text` may point into `*target`.
INT Replace(BSTR* target, const OLECHAR* text, std::uint64_t length) noexcept {
    if (!target) return FALSE;
    BSTR fresh = AllocChars(text, length);
    if (!fresh) return FALSE;
    SysFreeString(*target);
    *target = fresh;
    return TRUE;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) noexcept {
    if (!text) return nullptr;
    return AllocChars(text, std::char_traits<OLECHAR>::length(text));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) noexcept {
    return AllocChars(text, length);
}

BSTR SysAllocStringByteLen(LPCSTR bytes, UINT byteLength) noexcept {
    return AllocBytes(bytes, byteLength);
}

INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length) noexcept {
    return Replace(target, text, length);
}

// A null text gives an empty (non-null) string.
INT SysReAllocString(BSTR* target, const OLECHAR* text) noexcept {
    return Replace(target, text, text ? std::char_traits<OLECHAR>::length(text) : 0);
}

void SysFreeString(BSTR text) noexcept {
    if (text) std::free(BlockOf(text));
}

UINT SysStringLen(BSTR text) noexcept {
    return text ? StoredBytes(text) / sizeof(OLECHAR) : 0;
}

UINT SysStringByteLen(BSTR text) noexcept {
    return text ? StoredBytes(text) : 0;
}
