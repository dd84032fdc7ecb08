// The platform's conversion entry points and the vrex helpers, over transcode.cpp.
#include "vrex/codepage.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "codepage_internal.h"
#include "vrex/hresult.h"
#include "vrex/last_error.h"

using vrex::detail::AnsiCodePage;
using vrex::detail::CodePage;
using vrex::detail::CodePageKind;
using vrex::detail::FindCodePage;

namespace {

int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

// The size rule both directions share: size 0 asks for the size needed, a short output fails.
template <class Char>
int Deliver(const std::basic_string<Char>& result, Char* out, int outLength) {
    if (result.size() > static_cast<size_t>(INT_MAX)) return Fail(ERROR_INVALID_PARAMETER);
    int needed = static_cast<int>(result.size());
    if (outLength == 0) return needed;
    if (needed > outLength) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(out, result.data(), result.size() * sizeof(Char));
    return needed;
}

size_t Utf16Length(LPCWSTR text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR in, int inLength, LPWSTR out,
                        int outLength) noexcept {
    const CodePage* page = FindCodePage(codePage);
    if (!page || !in || inLength == 0 || inLength < -1 || outLength < 0 ||
        (outLength > 0 && !out) || (out && static_cast<const void*>(out) == in))
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD allowed = page->kind == CodePageKind::kUtf8 ? MB_ERR_INVALID_CHARS
                                                      : MB_ERR_INVALID_CHARS | MB_PRECOMPOSED;
    if (flags & ~allowed) return Fail(ERROR_INVALID_FLAGS);
    size_t length = inLength == -1 ? std::strlen(in) + 1 : static_cast<size_t>(inLength);
    if (length > static_cast<size_t>(INT_MAX)) return Fail(ERROR_INVALID_PARAMETER);

    // A single-byte page gives one unit per byte: no need to convert just to learn the size.
    if (page->kind == CodePageKind::kSingleByte) {
        int needed = static_cast<int>(length);
        if (outLength == 0) return needed;
        if (needed > outLength) return Fail(ERROR_INSUFFICIENT_BUFFER);
        for (size_t i = 0; i < length; ++i)
            out[i] = page->tables->toWide[static_cast<unsigned char>(in[i])];
        return needed;
    }
    try {
        std::u16string wide;
        bool illFormed = false;
        vrex::detail::AppendWide(*page, std::string_view(in, length), wide, &illFormed);
        if (illFormed && (flags & MB_ERR_INVALID_CHARS)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
        return Deliver(wide, out, outLength);
    } catch (...) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR in, int inLength, LPSTR out,
                        int outLength, LPCSTR defaultChar, BOOL* usedDefault) noexcept {
    const CodePage* page = FindCodePage(codePage);
    if (!page || !in || inLength == 0 || inLength < -1 || outLength < 0 ||
        (outLength > 0 && !out) || (out && static_cast<const void*>(out) == in))
        return Fail(ERROR_INVALID_PARAMETER);
    bool utf8 = page->kind == CodePageKind::kUtf8;
    // The conversions never pick a look-alike, so asking for no best fit changes nothing.
    DWORD allowed = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    if (flags & ~allowed) return Fail(ERROR_INVALID_FLAGS);
    if (utf8 && (defaultChar || usedDefault)) return Fail(ERROR_INVALID_PARAMETER);
    size_t length = inLength == -1 ? Utf16Length(in) + 1 : static_cast<size_t>(inLength);
    if (length > static_cast<size_t>(INT_MAX)) return Fail(ERROR_INVALID_PARAMETER);

    std::string_view fallback = "?";
    if (defaultChar) {
        // One character: a single byte, or a lead and trail byte in a double-byte page.
        size_t max = page->kind == CodePageKind::kDoubleByte ? 2 : 1;
        fallback = std::string_view(defaultChar, std::max<size_t>(1, strnlen(defaultChar, max)));
    }
    try {
        std::string narrow;
        bool used = false;
        bool illFormed = false;
        vrex::detail::AppendMultiByte(*page, std::u16string_view(in, length), narrow, fallback,
                                      &used, &illFormed);
        if (illFormed && (flags & WC_ERR_INVALID_CHARS)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
        int result = Deliver(narrow, out, outLength);
        if (result != 0 && usedDefault) *usedDefault = used ? TRUE : FALSE;
        return result;
    } catch (...) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

namespace vrex {

std::u16string AnsiToWide(std::string_view ansi) {
    std::u16string wide;
    bool illFormed = false;
    detail::AppendWide(AnsiCodePage(), ansi, wide, &illFormed);
    return wide;
}

std::string WideToAnsi(std::u16string_view wide) {
    std::string ansi;
    bool used = false;
    bool illFormed = false;
    detail::AppendMultiByte(AnsiCodePage(), wide, ansi, "?", &used, &illFormed);
    return ansi;
}

std::string WideToUtf8(std::u16string_view wide) {
    std::string utf8;
    bool used = false;
    bool illFormed = false;
    detail::AppendMultiByte(*FindCodePage(CP_UTF8), wide, utf8, {}, &used, &illFormed);
    return utf8;
}

std::u16string Utf8ToWide(std::string_view utf8) {
    std::u16string wide;
    bool illFormed = false;
    detail::AppendWide(*FindCodePage(CP_UTF8), utf8, wide, &illFormed);
    return wide;
}

}  // namespace vrex
