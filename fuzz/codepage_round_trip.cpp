// MultiByteToWideChar and WideCharToMultiByte on arbitrary input, in code pages 1252, 932 and
// 65001 given explicitly (the ANSI code page is chosen once per process, so it is not varied).
//
// The input is converted both ways: as bytes of each page to UTF-16 and back, and as UTF-16
// units (pairs of bytes) to each page and back. Whatever it holds: the size a call asks for is
// the size it writes, one unit less fails with ERROR_INSUFFICIENT_BUFFER and writes nothing
// past the buffer, and a round trip gives back what it was given unless a character had no
// place in the page (the caller is told so) or the input was ill-formed (the strict flags fail
// exactly then). A text converted once converts back and forth without further change.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "vrex/codepage.h"
#include "vrex/last_error.h"

namespace {

[[noreturn]] void Broken(const char* what, int line) {
    std::fprintf(stderr, "codepage_round_trip.cpp:%d: %s\n", line, what);
    std::abort();
}
#define Require(condition) ((condition) ? (void)0 : Broken(#condition, __LINE__))

constexpr UINT kPages[] = {1252, 932, CP_UTF8};

// Bytes of `page` to UTF-16, checking the size rules on the way; `flags` may make it fail.
bool ToWide(UINT page, DWORD flags, const std::string& in, std::u16string* out) {
    const int length = static_cast<int>(in.size());
    SetLastError(0);
    int needed = MultiByteToWideChar(page, flags, in.data(), length, nullptr, 0);
    if (needed == 0) {
        Require(flags != 0 && GetLastError() == ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    // Buffers of exactly the size given, so that a unit written past them is caught.
    auto exact = std::make_unique<char16_t[]>(static_cast<std::size_t>(needed));
    Require(MultiByteToWideChar(page, flags, in.data(), length, exact.get(), needed) == needed);
    if (needed > 1) {
        auto shorter = std::make_unique<char16_t[]>(static_cast<std::size_t>(needed - 1));
        SetLastError(0);
        Require(MultiByteToWideChar(page, flags, in.data(), length, shorter.get(), needed - 1) ==
                0);
        Require(GetLastError() == ERROR_INSUFFICIENT_BUFFER);
    }
    out->assign(exact.get(), static_cast<std::size_t>(needed));
    return true;
}

// UTF-16 to bytes of `page`; *usedDefault tells whether a character had no place (not for
// UTF-8, which holds every character).
bool ToBytes(UINT page, DWORD flags, const std::u16string& in, std::string* out,
             bool* usedDefault) {
    const int length = static_cast<int>(in.size());
    BOOL used = FALSE;
    BOOL* usedOut = page == CP_UTF8 ? nullptr : &used;
    SetLastError(0);
    int needed = WideCharToMultiByte(page, flags, in.data(), length, nullptr, 0, nullptr, usedOut);
    if (needed == 0) {
        Require(flags != 0 && GetLastError() == ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    auto exact = std::make_unique<char[]>(static_cast<std::size_t>(needed));
    BOOL usedWriting = FALSE;
    Require(WideCharToMultiByte(page, flags, in.data(), length, exact.get(), needed, nullptr,
                                page == CP_UTF8 ? nullptr : &usedWriting) == needed);
    Require(usedWriting == used);
    if (needed > 1) {
        auto shorter = std::make_unique<char[]>(static_cast<std::size_t>(needed - 1));
        SetLastError(0);
        Require(WideCharToMultiByte(page, flags, in.data(), length, shorter.get(), needed - 1,
                                    nullptr, usedOut) == 0);
        Require(GetLastError() == ERROR_INSUFFICIENT_BUFFER);
    }
    out->assign(exact.get(), static_cast<std::size_t>(needed));
    *usedDefault = used != FALSE;
    return true;
}

void BytesRoundTrip(UINT page, const std::string& bytes) {
    std::u16string wide;
    Require(ToWide(page, 0, bytes, &wide));
    std::u16string strict;
    const bool wellFormed = ToWide(page, MB_ERR_INVALID_CHARS, bytes, &strict);
    if (wellFormed) Require(strict == wide);

    std::string back;
    bool used = false;
    Require(ToBytes(page, 0, wide, &back, &used));
    if (page == 1252) {
        // Every byte has a character, and every such character its byte.
        Require(!used && back == bytes);
    } else if (page == CP_UTF8) {
        // Well-formed UTF-8 is exactly the text that survives the round trip.
        Require(wellFormed == (back == bytes));
    } else if (wellFormed) {
        // Two byte sequences may stand for one character, but the character survives.
        std::u16string again;
        Require(ToWide(page, 0, back, &again));
        Require(used || again == wide);
    }
    // Converted once, a text stays as it is.
    std::u16string settled;
    Require(ToWide(page, 0, back, &settled));
    std::string backAgain;
    bool usedAgain = false;
    Require(ToBytes(page, 0, settled, &backAgain, &usedAgain));
    Require(backAgain == back);
}

void WideRoundTrip(UINT page, const std::u16string& wide) {
    std::string bytes;
    bool used = false;
    Require(ToBytes(page, 0, wide, &bytes, &used));
    std::string strict;
    bool strictUsed = false;
    const bool wellFormed =
        page != CP_UTF8 || ToBytes(page, WC_ERR_INVALID_CHARS, wide, &strict, &strictUsed);
    if (page == CP_UTF8 && wellFormed) Require(strict == bytes);

    std::u16string back;
    Require(ToWide(page, 0, bytes, &back));
    if (page == CP_UTF8) {
        // Only unpaired surrogates fail to survive.
        Require(wellFormed == (back == wide));
    } else {
        Require(used || back == wide);
    }

    // A zero-terminated text counts its terminator.
    std::u16string terminated(wide.c_str());
    const int units = static_cast<int>(terminated.size()) + 1;
    Require(WideCharToMultiByte(page, 0, terminated.c_str(), -1, nullptr, 0, nullptr, nullptr) ==
            WideCharToMultiByte(page, 0, terminated.c_str(), units, nullptr, 0, nullptr, nullptr));
    std::string narrow(bytes.c_str());
    const int length = static_cast<int>(narrow.size()) + 1;
    Require(MultiByteToWideChar(page, 0, narrow.c_str(), -1, nullptr, 0) ==
            MultiByteToWideChar(page, 0, narrow.c_str(), length, nullptr, 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;  // an empty input is a bad argument, not a text
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::u16string wide(size / 2, u'\0');
    for (std::size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    for (UINT page : kPages) {
        BytesRoundTrip(page, bytes);
        if (!wide.empty()) WideRoundTrip(page, wide);
    }
    return 0;
}
