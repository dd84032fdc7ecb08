// Converting one text between a code page and UTF-16.
//
// Single-byte pages are table look-ups and UTF-8 is decoded here; only the double-byte pages use
// glibc's iconv. An iconv descriptor holds conversion state and must not be used by two threads
// at once, so each thread keeps its own (one per direction, reopened when the page changes) and
// closes them when it ends. iconv stops at the first sequence that it cannot convert; the loops
// below put the replacement in, step over the offending input and go on, so that no input ever
// makes a conversion fail. ASCII runs skip iconv altogether: in every supported page a byte below
// 0x80 that starts a character is that ASCII character.
#include <iconv.h>

#include <algorithm>
#include <cerrno>

#include "codepage_internal.h"

namespace vrex::detail {
namespace {

constexpr char16_t kReplacement = 0xFFFD;
const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);
// iconv writes into a buffer of this many units at a time. Each call costs what it converts, not
// what is left of the text, so a text full of characters that fail stays linear.
constexpr size_t kChunk = 1024;

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

class ThreadIconv {
  public:
    ThreadIconv() = default;
    ThreadIconv(const ThreadIconv&) = delete;
    ThreadIconv& operator=(const ThreadIconv&) = delete;
    ~ThreadIconv() {
        for (Slot& slot : slots_)
            if (slot.cd != kNoIconv) iconv_close(slot.cd);
    }

    // The descriptor for `page` in one direction, in its initial state; kNoIconv if it cannot
    // be opened.
    iconv_t Get(const CodePage& page, bool toWide) {
        Slot& slot = slots_[toWide ? 0 : 1];
        if (slot.cd == kNoIconv || slot.page != page.id) {
            if (slot.cd != kNoIconv) iconv_close(slot.cd);
            slot.cd = toWide ? iconv_open("UTF-16LE", page.iconvName)
                             : iconv_open(page.iconvName, "UTF-16LE");
            slot.page = page.id;
        }
        if (slot.cd != kNoIconv) iconv(slot.cd, nullptr, nullptr, nullptr, nullptr);
        return slot.cd;
    }

  private:
    struct Slot {
        UINT page = 0;
        iconv_t cd = kNoIconv;
    };
    Slot slots_[2];
};

thread_local ThreadIconv tIconv;

void WideFromSingleByte(const SingleByteTables& t, std::string_view in, std::u16string& out) {
    size_t old = out.size();
    out.resize(old + in.size());
    char16_t* p = out.data() + old;
    for (char b : in) *p++ = t.toWide[static_cast<unsigned char>(b)];
}

// Ill-formed input (stray continuation bytes, overlong forms, encoded surrogates, values past
// U+10FFFF, a sequence cut short) becomes one U+FFFD per maximal ill-formed subpart, as Unicode
// recommends; the byte that broke a sequence starts the next one.
void WideFromUtf8(std::string_view in, std::u16string& out, bool* illFormed) {
    // Never more units than bytes: four bytes give a pair, a bad byte one U+FFFD.
    size_t old = out.size();
    out.resize(old + in.size());
    char16_t* p = out.data() + old;
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        unsigned b0 = s[i];
        if (b0 < 0x80) {
            *p++ = static_cast<char16_t>(b0);
            ++i;
            continue;
        }
        int need;
        char32_t cp;
        unsigned lo = 0x80, hi = 0xBF;  // range of the first continuation byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            cp = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;  // overlong
            if (b0 == 0xED) hi = 0x9F;  // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;  // overlong
            if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
        } else {
            *p++ = kReplacement;
            *illFormed = true;
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool complete = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= n || s[j] < lo || s[j] > hi) {
                complete = false;
                break;
            }
            cp = (cp << 6) | (s[j] & 0x3F);
            lo = 0x80;
            hi = 0xBF;
        }
        if (!complete) {
            *p++ = kReplacement;
            *illFormed = true;
        } else if (cp < 0x10000) {
            *p++ = static_cast<char16_t>(cp);
        } else {
            cp -= 0x10000;
            *p++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *p++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
        i = j;
    }
    out.resize(static_cast<size_t>(p - out.data()));
}

void WideFromDoubleByte(const CodePage& page, std::string_view in, std::u16string& out,
                        bool* illFormed) {
    size_t n = in.size();
    size_t i = 0;
    while (i < n && static_cast<unsigned char>(in[i]) < 0x80) out.push_back(in[i++]);
    if (i == n) return;

    iconv_t cd = tIconv.Get(page, true);
    char* inp = const_cast<char*>(in.data()) + i;  // iconv's signature; it does not write
    size_t left = n - i;
    while (left > 0) {
        if (cd == kNoIconv) {  // nothing to read the page with: keep what is plainly ASCII
            auto b = static_cast<unsigned char>(*inp);
            out.push_back(b < 0x80 ? static_cast<char16_t>(b) : kReplacement);
            if (b >= 0x80) *illFormed = true;
            ++inp;
            --left;
            continue;
        }
        // A byte never gives more than one unit in these pages: a buffer's worth of bytes fits.
        size_t take = std::min(left, kChunk);
        size_t inLeft = take;
        char16_t buffer[kChunk];
        char* outp = reinterpret_cast<char*>(buffer);
        size_t outLeft = sizeof buffer;
        size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
        int error = errno;
        out.append(buffer, (sizeof buffer - outLeft) / sizeof(char16_t));
        left -= take - inLeft;
        if (r != static_cast<size_t>(-1) || error == E2BIG) continue;
        // A character cut at the end of the piece is whole in the text: read it from its start.
        if (error == EINVAL && inLeft < left) {
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            continue;
        }
        // EILSEQ (no such character) or EINVAL (cut short at the end): replace one byte; a
        // following byte that is fine on its own is not swallowed.
        out.push_back(kReplacement);
        *illFormed = true;
        ++inp;
        --left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
}

void SingleByteFromWide(const SingleByteTables& t, std::u16string_view in, std::string& out,
                        char fallback, bool* usedFallback, bool* illFormed) {
    size_t old = out.size();
    out.resize(old + in.size());
    char* p = out.data() + old;
    size_t n = in.size();
    for (size_t i = 0; i < n; ++i) {
        char16_t c = in[i];
        if (c < 0x80) {
            *p++ = static_cast<char>(c);
            continue;
        }
        std::uint8_t b = t.fromWide[c];
        if (b != 0) {
            *p++ = static_cast<char>(b);
            continue;
        }
        // A character outside the BMP is one character: one fallback for the pair.
        if (IsHighSurrogate(c) && i + 1 < n && IsLowSurrogate(in[i + 1])) {
            ++i;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            *illFormed = true;
        }
        *p++ = fallback;
        *usedFallback = true;
    }
    out.resize(static_cast<size_t>(p - out.data()));
}

void Utf8FromWide(std::u16string_view in, std::string& out, bool* illFormed) {
    // At most three bytes per unit: a pair of units gives four.
    size_t old = out.size();
    out.resize(old + 3 * in.size());
    char* p = out.data() + old;
    size_t n = in.size();
    for (size_t i = 0; i < n; ++i) {
        char32_t cp = in[i];
        if (cp < 0x80) {
            *p++ = static_cast<char>(cp);
            continue;
        }
        if (IsHighSurrogate(in[i]) && i + 1 < n && IsLowSurrogate(in[i + 1])) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(in[i]) || IsLowSurrogate(in[i])) {
            cp = kReplacement;
            *illFormed = true;
        }
        if (cp < 0x800) {
            *p++ = static_cast<char>(0xC0 | (cp >> 6));
        } else if (cp < 0x10000) {
            *p++ = static_cast<char>(0xE0 | (cp >> 12));
            *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        } else {
            *p++ = static_cast<char>(0xF0 | (cp >> 18));
            *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        }
        *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    out.resize(static_cast<size_t>(p - out.data()));
}

void DoubleByteFromWide(const CodePage& page, std::u16string_view in, std::string& out,
                        std::string_view fallback, bool* usedFallback, bool* illFormed) {
    size_t n = in.size();
    size_t i = 0;
    while (i < n && in[i] < 0x80) out.push_back(static_cast<char>(in[i++]));
    if (i == n) return;

    iconv_t cd = tIconv.Get(page, false);
    const auto notHeld = [&](size_t k) {
        return page.doubleByte && page.doubleByte->notHeld.test(in[k]);
    };
    // iconv gets the text up to the next unit that the page does not hold; `end` only moves
    // forward, so finding them costs one pass.
    size_t end = i;
    while (i < n) {
        size_t skip = 0;  // units of one character that could not be converted
        if (end < i) end = i;
        while (end < n && !notHeld(end)) ++end;
        if (cd != kNoIconv && i < end) {
            // No more than the buffer can take: iconv's own steps cost what it is given.
            size_t take = std::min(end - i, kChunk / 2);
            char* inp = reinterpret_cast<char*>(const_cast<char16_t*>(in.data() + i));
            size_t inLeft = take * sizeof(char16_t);
            char buffer[kChunk];
            char* outp = buffer;
            size_t outLeft = sizeof buffer;
            size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
            int error = errno;
            out.append(buffer, sizeof buffer - outLeft);
            i += take - inLeft / sizeof(char16_t);
            // The piece is done, or the buffer was full: either way, go on from i.
            if (r != static_cast<size_t>(-1) || error == E2BIG) continue;
            // A pair that the piece cut fails here like any pair: these pages hold none.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
        if (i == n) break;
        if (cd == kNoIconv && in[i] < 0x80) {
            out.push_back(static_cast<char>(in[i++]));
            continue;
        }
        if (IsHighSurrogate(in[i]) && i + 1 < n && IsLowSurrogate(in[i + 1])) {
            skip = 2;
        } else {
            skip = 1;
            if (IsHighSurrogate(in[i]) || IsLowSurrogate(in[i])) *illFormed = true;
        }
        out.append(fallback);
        *usedFallback = true;
        i += skip;
    }
}

}  // namespace

void AppendWide(const CodePage& page, std::string_view in, std::u16string& out, bool* illFormed) {
    switch (page.kind) {
        case CodePageKind::kSingleByte:
            WideFromSingleByte(*page.tables, in, out);
            return;
        case CodePageKind::kUtf8:
            WideFromUtf8(in, out, illFormed);
            return;
        case CodePageKind::kDoubleByte:
            WideFromDoubleByte(page, in, out, illFormed);
            return;
    }
}

void AppendMultiByte(const CodePage& page, std::u16string_view in, std::string& out,
                     std::string_view fallback, bool* usedFallback, bool* illFormed) {
    if (fallback.empty()) fallback = "?";
    switch (page.kind) {
        case CodePageKind::kSingleByte:
            SingleByteFromWide(*page.tables, in, out, fallback[0], usedFallback, illFormed);
            return;
        case CodePageKind::kUtf8:
            Utf8FromWide(in, out, illFormed);
            return;
        case CodePageKind::kDoubleByte:
            DoubleByteFromWide(page, in, out, fallback, usedFallback, illFormed);
            return;
    }
}

}  // namespace vrex::detail
