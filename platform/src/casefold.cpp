// Case-insensitive comparison: both texts as UTF-16, each unit through simple case folding, then
// compared unit by unit. The folding table is data (casefold_table.inc, made by
// generators/gen_casefold.py), so nothing here looks at the process locale: a Turkish locale does
// not make "I" and "i" differ, and setlocale in the host program changes no result.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codepage_internal.h"
#include "vrex/codepage.h"
#include "vrex/hresult.h"
#include "vrex/last_error.h"

namespace {

#include "casefold_table.inc"

char16_t Fold(char16_t c) {
    return static_cast<char16_t>(
        c + kFoldDelta[kFoldBlock[c >> kFoldBlockBits]][c & (kFoldBlockSize - 1)]);
}

int Sign(size_t a, size_t b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

int CompareWide(std::u16string_view a, std::u16string_view b, bool ignoreCase) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t ca = ignoreCase ? Fold(a[i]) : a[i];
        char16_t cb = ignoreCase ? Fold(b[i]) : b[i];
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return Sign(a.size(), b.size());
}

int ToCstr(int order) {
    return order < 0 ? CSTR_LESS_THAN : order == 0 ? CSTR_EQUAL : CSTR_GREATER_THAN;
}

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighBits = 0x80 * kOnes;

std::uint64_t Load8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool HasZeroByte(std::uint64_t v) {
    return ((v - kOnes) & ~v & kHighBits) != 0;
}

// Lower case of eight ASCII bytes at once: a byte is upper case when adding (0x80 - 'A') sets
// its top bit and adding (0x80 - 'Z' - 1) does not; no byte carries into the next.
std::uint64_t AsciiLower(std::uint64_t v) {
    std::uint64_t atLeastA = v + (0x80 - 'A') * kOnes;
    std::uint64_t aboveZ = v + (0x80 - 'Z' - 1) * kOnes;
    return v | ((atLeastA & ~aboveZ & kHighBits) >> 2);
}

std::string_view UpToZero(std::string_view s) {
    return s.substr(0, s.find('\0'));
}

constexpr DWORD kCompareFlags = NORM_IGNORECASE | LINGUISTIC_IGNORECASE | SORT_STRINGSORT;

// What both forms of CompareString refuse; false with the last error set.
bool CheckCompareArguments(const void* a, const void* b, DWORD flags) {
    if (!a || !b) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (flags & ~kCompareFlags) {
        SetLastError(ERROR_INVALID_FLAGS);
        return false;
    }
    return true;
}

bool IgnoresCase(DWORD flags) {
    return (flags & (NORM_IGNORECASE | LINGUISTIC_IGNORECASE)) != 0;
}

}  // namespace

namespace vrex {

char16_t FoldCase(char16_t c) noexcept {
    return Fold(c);
}

int CompareAnsiNoCase(std::string_view a, std::string_view b) {
    // While both sides are ASCII every byte is one whole character in every supported page, so
    // the common case (ids, paths) never converts anything: eight bytes at a time, then bytes.
    size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x = Load8(a.data() + i);
        std::uint64_t y = Load8(b.data() + i);
        if (((x | y) & kHighBits) != 0 || HasZeroByte(x) || HasZeroByte(y)) break;
        if (x != y && AsciiLower(x) != AsciiLower(y)) break;  // the byte loop finds where
    }
    for (; i < n; ++i) {
        auto ca = static_cast<unsigned char>(a[i]);
        auto cb = static_cast<unsigned char>(b[i]);
        if (ca == 0 || cb == 0) return ca == cb ? 0 : ca == 0 ? -1 : 1;  // a text ended
        if ((ca | cb) >= 0x80) break;
        if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (i == n) {
        // One side is used up; the other's text may end right here too.
        bool aMore = i < a.size() && a[i] != '\0';
        bool bMore = i < b.size() && b[i] != '\0';
        return aMore == bMore ? 0 : aMore ? 1 : -1;
    }
    a = UpToZero(a.substr(i));
    b = UpToZero(b.substr(i));

    const detail::CodePage& page = detail::AnsiCodePage();
    if (page.kind == detail::CodePageKind::kSingleByte) {
        const char16_t* toWide = page.tables->toWide;
        size_t m = std::min(a.size(), b.size());
        for (size_t k = 0; k < m; ++k) {
            char16_t ca = Fold(toWide[static_cast<unsigned char>(a[k])]);
            char16_t cb = Fold(toWide[static_cast<unsigned char>(b[k])]);
            if (ca != cb) return ca < cb ? -1 : 1;
        }
        return Sign(a.size(), b.size());
    }
    std::u16string wa, wb;
    bool illFormed = false;
    detail::AppendWide(page, a, wa, &illFormed);
    detail::AppendWide(page, b, wb, &illFormed);
    return CompareWide(wa, wb, true);
}

std::u16string FoldAnsiNoCase(std::string_view text) {
    text = UpToZero(text);
    std::u16string folded;
    const detail::CodePage& page = detail::AnsiCodePage();
    if (page.kind == detail::CodePageKind::kSingleByte) {
        folded.resize(text.size());
        for (size_t k = 0; k < text.size(); ++k)
            folded[k] = page.tables->toWide[static_cast<unsigned char>(text[k])];
    } else {
        bool illFormed = false;
        detail::AppendWide(page, text, folded, &illFormed);
    }
    for (char16_t& c : folded) c = Fold(c);
    return folded;
}

}  // namespace vrex

int CompareStringA(LCID, DWORD flags, LPCSTR a, int aLength, LPCSTR b, int bLength) noexcept {
    if (!CheckCompareArguments(a, b, flags)) return 0;
    size_t la = aLength < 0 ? std::strlen(a) : static_cast<size_t>(aLength);
    size_t lb = bLength < 0 ? std::strlen(b) : static_cast<size_t>(bLength);
    try {
        std::u16string wa = vrex::AnsiToWide(std::string_view(a, la));
        std::u16string wb = vrex::AnsiToWide(std::string_view(b, lb));
        return ToCstr(CompareWide(wa, wb, IgnoresCase(flags)));
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

int CompareStringW(LCID, DWORD flags, LPCWSTR a, int aLength, LPCWSTR b, int bLength) noexcept {
    if (!CheckCompareArguments(a, b, flags)) return 0;
    std::u16string_view wa = aLength < 0 ? std::u16string_view(a) : std::u16string_view(a, aLength);
    std::u16string_view wb = bLength < 0 ? std::u16string_view(b) : std::u16string_view(b, bLength);
    return ToCstr(CompareWide(wa, wb, IgnoresCase(flags)));
}

int lstrcmpiA(LPCSTR a, LPCSTR b) noexcept {
    std::string_view va = a ? a : "";
    std::string_view vb = b ? b : "";
    try {
        int order = vrex::CompareAnsiNoCase(va, vb);
        return order < 0 ? -1 : order > 0 ? 1 : 0;
    } catch (...) {
        // No memory to convert a double-byte text: an order that is at least stable.
        int order = va.compare(vb);
        return order < 0 ? -1 : order > 0 ? 1 : 0;
    }
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) noexcept {
    return CompareWide(a ? a : u"", b ? b : u"", true);
}
