// The code pages that the conversions know, and the conversion of one text in either direction.
// Shared by the C entry points, the vrex helpers and the case-insensitive comparison.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

#include "vrex/base.h"

namespace vrex::detail {

enum class CodePageKind { kSingleByte, kDoubleByte, kUtf8 };

// A single-byte page as two tables: every byte has a UTF-16 unit (undefined bytes keep their
// number), and every unit the page holds has its byte. fromWide is 0 for a unit the page cannot
// hold; only U+0000 really maps to byte 0.
struct SingleByteTables {
    char16_t toWide[256];
    std::uint8_t fromWide[65536];
};

// The units of the BMP that a double-byte page does not hold, found once by asking glibc's iconv
// for each: those it cannot convert, and those it writes as a look-alike, bytes that read back as
// another character (932 writes U+00A5 YEN SIGN as 0x5C, the backslash, and U+00AC as the
// full-width U+FFE2). Both become the fallback without a call to iconv; a look-alike could turn
// a harmless text into a path separator or a quote.
struct DoubleByteTables {
    std::bitset<65536> notHeld;
};

struct CodePage {
    UINT id;
    CodePageKind kind;
    const char* iconvName;               // glibc's name, for pages that are not UTF-8
    const SingleByteTables* tables;      // single-byte pages only
    const DoubleByteTables* doubleByte;  // double-byte pages only
};

// The page for a code page number, CP_ACP and CP_UTF8 resolved; null for a page that is not
// known or that this system's iconv cannot serve. The result lives for the whole process.
const CodePage* FindCodePage(UINT id) noexcept;
// The ANSI code page, chosen once per process.
const CodePage& AnsiCodePage() noexcept;

// Appends the UTF-16 form of `in`. Never fails on bad input: *illFormed becomes true when some
// bytes were not a well-formed sequence of the page (they became U+FFFD). Throws bad_alloc only.
void AppendWide(const CodePage& page, std::string_view in, std::u16string& out, bool* illFormed);

// Appends the page's form of `in`. A character the page cannot hold becomes `fallback` and sets
// *usedFallback; an unpaired surrogate sets *illFormed too. For UTF-8 `fallback` is unused: every
// character can be held, and an unpaired surrogate becomes U+FFFD. Throws bad_alloc only.
void AppendMultiByte(const CodePage& page, std::u16string_view in, std::string& out,
                     std::string_view fallback, bool* usedFallback, bool* illFormed);

}  // namespace vrex::detail
