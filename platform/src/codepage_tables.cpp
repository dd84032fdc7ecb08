// Which code pages exist here, which one is the ANSI code page, and the tables of the
// single-byte pages.
//
// Single-byte pages never go through iconv while converting: every record the log store reads or
// writes converts its texts, so they are two table look-ups per character. 1252's table is
// written out below, because glibc's CP1252 leaves 0x81, 0x8D, 0x8F, 0x90 and 0x9D undefined where
// the platform maps them to U+0081 and so on; the other single-byte pages are read from glibc's
// iconv once, byte by byte (a fresh state for every byte, so that pages with combining marks,
// 1255 and 1258, cannot compose two bytes into one character), with the same rule for the bytes
// that it leaves undefined. Double-byte pages go through iconv in transcode.cpp, except for the
// characters they do not hold, which are found here once.
#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "codepage_internal.h"
#include "vrex/codepage.h"

namespace vrex::detail {
namespace {

constexpr UINT kDefaultAnsiCodePage = 1252;

// 0x80..0x9F of 1252; the rest of the page is ISO 8859-1, which is the first 256 code points.
constexpr char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
};

struct PageSlot {
    CodePage page;
    SingleByteTables* storage;            // single-byte pages only
    DoubleByteTables* doubleByteStorage;  // double-byte pages only
    std::once_flag once;
    bool available;
    // Descriptors opened once and never closed. They are not used to convert (each thread has
    // its own); they keep glibc's converter module for the page loaded. Closing the last
    // descriptor of a module unloads it, and a module unloaded by a thread that ends while
    // another thread loads one would race inside the dynamic loader.
    iconv_t pins[2];
};

// Tables live in static storage: no allocation that could fail, and untouched pages cost nothing.
SingleByteTables g1250, g1251, g1252, g1253, g1254, g1255, g1256, g1257, g1258, g874;
DoubleByteTables g932, g936, g949, g950;

PageSlot gPages[] = {
    {{1252, CodePageKind::kSingleByte, "CP1252", &g1252, nullptr}, &g1252, nullptr, {}, false, {}},
    {{1250, CodePageKind::kSingleByte, "CP1250", &g1250, nullptr}, &g1250, nullptr, {}, false, {}},
    {{1251, CodePageKind::kSingleByte, "CP1251", &g1251, nullptr}, &g1251, nullptr, {}, false, {}},
    {{1253, CodePageKind::kSingleByte, "CP1253", &g1253, nullptr}, &g1253, nullptr, {}, false, {}},
    {{1254, CodePageKind::kSingleByte, "CP1254", &g1254, nullptr}, &g1254, nullptr, {}, false, {}},
    {{1255, CodePageKind::kSingleByte, "CP1255", &g1255, nullptr}, &g1255, nullptr, {}, false, {}},
    {{1256, CodePageKind::kSingleByte, "CP1256", &g1256, nullptr}, &g1256, nullptr, {}, false, {}},
    {{1257, CodePageKind::kSingleByte, "CP1257", &g1257, nullptr}, &g1257, nullptr, {}, false, {}},
    {{1258, CodePageKind::kSingleByte, "CP1258", &g1258, nullptr}, &g1258, nullptr, {}, false, {}},
    {{874, CodePageKind::kSingleByte, "CP874", &g874, nullptr}, &g874, nullptr, {}, false, {}},
    {{932, CodePageKind::kDoubleByte, "CP932", nullptr, &g932}, nullptr, &g932, {}, false, {}},
    {{936, CodePageKind::kDoubleByte, "CP936", nullptr, &g936}, nullptr, &g936, {}, false, {}},
    {{949, CodePageKind::kDoubleByte, "CP949", nullptr, &g949}, nullptr, &g949, {}, false, {}},
    {{950, CodePageKind::kDoubleByte, "CP950", nullptr, &g950}, nullptr, &g950, {}, false, {}},
    {{CP_UTF8, CodePageKind::kUtf8, nullptr, nullptr, nullptr}, nullptr, nullptr, {}, false, {}},
};

const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

// One byte through a fresh iconv state; 0 when the page leaves it undefined.
char16_t DecodeOneByte(iconv_t cd, unsigned char byte) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in[1] = {static_cast<char>(byte)};
    char out[16];
    char* inp = in;
    char* outp = out;
    size_t inLeft = 1;
    size_t outLeft = sizeof out;
    if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1)) return 0;
    // Pages that compose hold the last character back until the state is flushed.
    if (iconv(cd, nullptr, nullptr, &outp, &outLeft) == static_cast<size_t>(-1)) return 0;
    if (outp - out != 2) return 0;  // nothing, or more than one unit: not a plain mapping
    return static_cast<char16_t>(static_cast<unsigned char>(out[0]) |
                                 (static_cast<unsigned char>(out[1]) << 8));
}

void FillReverse(SingleByteTables& t) {
    std::memset(t.fromWide, 0, sizeof t.fromWide);
    // Highest byte first, so that if two bytes ever shared a unit the lower one would win.
    for (int b = 255; b > 0; --b) t.fromWide[t.toWide[b]] = static_cast<std::uint8_t>(b);
}

bool BuildSingleByte(PageSlot& slot) {
    SingleByteTables& t = *slot.storage;
    for (int b = 0; b < 0x80; ++b) t.toWide[b] = static_cast<char16_t>(b);
    if (slot.page.id == 1252) {
        for (int b = 0x80; b < 0xA0; ++b) t.toWide[b] = k1252High[b - 0x80];
        for (int b = 0xA0; b < 0x100; ++b) t.toWide[b] = static_cast<char16_t>(b);
    } else {
        iconv_t cd = iconv_open("UTF-16LE", slot.page.iconvName);
        if (cd == kNoIconv) return false;
        for (int b = 0x80; b < 0x100; ++b) {
            char16_t unit = DecodeOneByte(cd, static_cast<unsigned char>(b));
            t.toWide[b] = unit != 0 ? unit : static_cast<char16_t>(b);
        }
        slot.pins[0] = cd;
    }
    FillReverse(t);
    return true;
}

// Runs `in` through a fresh state of `cd`; false when iconv cannot convert all of it.
bool ConvertWhole(iconv_t cd, const char* in, size_t inLength, char* out, size_t* outLength) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* inp = const_cast<char*>(in);  // iconv's signature; it does not write
    char* outp = out;
    size_t outLeft = *outLength;
    if (iconv(cd, &inp, &inLength, &outp, &outLeft) == static_cast<size_t>(-1)) return false;
    if (iconv(cd, nullptr, nullptr, &outp, &outLeft) == static_cast<size_t>(-1)) return false;
    *outLength = static_cast<size_t>(outp - out);
    return true;
}

// Every unit of the BMP through the page and back: those that do not come back as themselves
// are not held. Characters beyond the BMP are in none of these pages.
void FindUnitsNotHeld(const char* iconvName, DoubleByteTables& t) {
    iconv_t toPage = iconv_open(iconvName, "UTF-16LE");
    iconv_t fromPage = iconv_open("UTF-16LE", iconvName);
    if (toPage != kNoIconv && fromPage != kNoIconv) {
        for (unsigned u = 0x80; u < 0x10000; ++u) {
            if (u >= 0xD800 && u <= 0xDFFF) continue;
            const char unit[2] = {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
            char bytes[16];
            size_t byteCount = sizeof bytes;
            char back[16];
            size_t backCount = sizeof back;
            if (!ConvertWhole(toPage, unit, 2, bytes, &byteCount) ||
                !ConvertWhole(fromPage, bytes, byteCount, back, &backCount) || backCount != 2 ||
                std::memcmp(back, unit, 2) != 0)
                t.notHeld.set(u);
        }
    }
    // The pins keep the converter modules loaded, so closing these unloads nothing.
    if (toPage != kNoIconv) iconv_close(toPage);
    if (fromPage != kNoIconv) iconv_close(fromPage);
}

bool PinBothDirections(PageSlot& slot) {
    slot.pins[0] = iconv_open("UTF-16LE", slot.page.iconvName);
    slot.pins[1] = iconv_open(slot.page.iconvName, "UTF-16LE");
    if (slot.pins[0] == kNoIconv || slot.pins[1] == kNoIconv) return false;
    FindUnitsNotHeld(slot.page.iconvName, *slot.doubleByteStorage);
    return true;
}

void Prepare(PageSlot& slot) {
    switch (slot.page.kind) {
        case CodePageKind::kSingleByte:
            slot.available = BuildSingleByte(slot);
            break;
        case CodePageKind::kDoubleByte:
            slot.available = PinBothDirections(slot);
            break;
        case CodePageKind::kUtf8:
            slot.available = true;
            break;
    }
}

const CodePage* FindKnown(UINT id) noexcept {
    for (PageSlot& slot : gPages) {
        if (slot.page.id != id) continue;
        try {
            std::call_once(slot.once, Prepare, std::ref(slot));
        } catch (...) {
            return nullptr;  // call_once itself failing (no threads): leave the page unused
        }
        return slot.available ? &slot.page : nullptr;
    }
    return nullptr;
}

// VREX_ACP as a plain decimal code page number; anything else is no choice at all.
UINT ParseAnsiCodePage(const char* text) {
    if (!text || !*text || std::strlen(text) > 5) return 0;
    UINT value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        value = value * 10 + static_cast<UINT>(*p - '0');
    }
    return value;
}

const CodePage& ChooseAnsiCodePage() noexcept {
    UINT wanted = ParseAnsiCodePage(std::getenv("VREX_ACP"));
    if (wanted != 0 && wanted != kDefaultAnsiCodePage) {
        if (const CodePage* page = FindKnown(wanted)) return *page;
    }
    return *FindKnown(kDefaultAnsiCodePage);  // 1252 needs nothing from iconv: always there
}

}  // namespace

const CodePage& AnsiCodePage() noexcept {
    static const CodePage& page = ChooseAnsiCodePage();
    return page;
}

const CodePage* FindCodePage(UINT id) noexcept {
    if (id == CP_ACP) return &AnsiCodePage();
    return FindKnown(id);
}

}  // namespace vrex::detail

UINT GetACP() noexcept {
    return vrex::detail::AnsiCodePage().id;
}
