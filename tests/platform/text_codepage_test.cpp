// Code-page conversions: the tables, the platform's size rules, bad input, and the ANSI code page
// chosen by VREX_ACP (read once per process, so every other choice runs in a child process).
#include <gtest/gtest.h>
#include <iconv.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testlib/test_support.h"
#include "vrex/codepage.h"
#include "vrex/hresult.h"
#include "vrex/last_error.h"

namespace {

// Gives two lowercase digits per byte, so comparisons of non-ASCII text fail with readable
// messages. The loop variable is unsigned char on purpose: a signed char 0xE9 would be widened to
// ffffffe9 and cut to "ff" by the three-byte buffer.
std::string Hex(std::string_view bytes) {
    std::string out;
    char buf[3];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// Gives four digits per UTF-16 unit, not per character, so U+1F600 comes out as its surrogate pair
// "d83dde00". Unpaired surrogates print just as well, which the bad-input tests rely on.
std::string Hex16(std::u16string_view units) {
    std::string out;
    char buf[5];
    for (char16_t c : units) {
        std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(c));
        out += buf;
    }
    return out;
}

// Inverse of Hex: "93fa" becomes the bytes 93 FA. An odd last digit is dropped, and std::stoi
// throws when a pair does not start with a hex digit.
std::string FromHex(const std::string& hex) {
    std::string out;
    // Written as i + 1 < size() rather than i < size() - 1, because the unsigned subtraction would
    // wrap around for an empty string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Inverse of Hex16, with the high digits of each unit first: "4e2d" is U+4E2D whatever the byte
// order of the machine. Fewer than four digits left at the end are dropped.
std::u16string FromHex16(const std::string& hex) {
    std::u16string out;
    for (size_t i = 0; i + 3 < hex.size(); i += 4)
        out.push_back(static_cast<char16_t>(std::stoi(hex.substr(i, 4), nullptr, 16)));
    return out;
}

// Both directions through the C entry points with an explicit code page.
std::u16string ToWide(UINT page, std::string_view in, DWORD flags = 0) {
    // The usual two calls: a null output of size 0 asks for the length, then the second call fills
    // a string of exactly that size. Empty input and a failed conversion both report 0 and give an
    // empty string here, so a test that must tell them apart has to call the entry point itself.
    int n = MultiByteToWideChar(page, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(n), u'\0');
    if (n > 0) {
        // The second call must return the length that the first one promised. This is EXPECT and
        // not ASSERT because a fatal assertion returns without a value, which a function returning
        // a string cannot do.
        EXPECT_EQ(n, MultiByteToWideChar(page, flags, in.data(), static_cast<int>(in.size()),
                                         out.data(), n));
    }
    return out;
}

// Counterpart of ToWide with the same two calls. Both calls receive usedDefault, so the caller
// sees what the filling call left there. The two pointers default to null because CP_UTF8 rejects
// either of them, as the failure table of WideCharToMultiByteSizeRules shows.
std::string ToNarrow(UINT page, std::u16string_view in, BOOL* usedDefault = nullptr,
                     LPCSTR defaultChar = nullptr, DWORD flags = 0) {
    int n = WideCharToMultiByte(page, flags, in.data(), static_cast<int>(in.size()), nullptr, 0,
                                defaultChar, usedDefault);
    std::string out(static_cast<size_t>(n), '\0');
    if (n > 0) {
        EXPECT_EQ(n, WideCharToMultiByte(page, flags, in.data(), static_cast<int>(in.size()),
                                         out.data(), n, defaultChar, usedDefault));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// 1252, the default ANSI code page

TEST(TextCodePage, DefaultAnsiCodePageIs1252) {
    // Fatal, because with another page selected the 1252 expectations below would fail for a
    // reason unrelated to the conversions.
    ASSERT_EQ(nullptr, std::getenv("VREX_ACP")) << "these tests expect the default code page";
    EXPECT_EQ(1252u, GetACP());
}

TEST(TextCodePage, AnsiRoundTripOfAccentsAndEuro) {
    // The euro literal is split before the "5" because a hex escape takes every hex digit that
    // follows it: "\x805" would be one oversized escape instead of byte 80 and a digit.
    struct Case {
        const char* ansi;
        std::u16string wide;
    } cases[] = {
        {"\xE9", u"\u00E9"},  // é
        {"\x80", u"\u20AC"},  // €
        {"Caf\xE9 \x80"
         "5",
         u"Caf\u00E9 \u20AC5"},
        {"\x8A\x9A\x9F\xFF", u"\u0160\u0161\u0178\u00FF"},  // Š š Ÿ ÿ
        {"\x93quoted\x94", u"\u201Cquoted\u201D"},
        {"", u""},
    };
    // Each row goes through the library helpers in both directions and then through the C entry
    // point with CP_ACP, so the two ways in must agree. The empty row passes ToWide because a
    // length of 0 makes the entry point return 0.
    for (const auto& c : cases) {
        EXPECT_EQ(Hex16(c.wide), Hex16(vrex::AnsiToWide(c.ansi))) << Hex(c.ansi);
        EXPECT_EQ(Hex(c.ansi), Hex(vrex::WideToAnsi(c.wide))) << Hex(c.ansi);
        EXPECT_EQ(Hex16(c.wide), Hex16(ToWide(CP_ACP, c.ansi)));
    }
}

TEST(TextCodePage, CharacterThe1252PageLacksBecomesQuestionMark) {
    // All rows need the fallback at least once, which is why the loop can demand used == TRUE
    // throughout. A surrogate pair counts as one character: x, U+1F600, € gives three bytes, 78 3F
    // 80, not four.
    struct Case {
        std::u16string wide;
        const char* ansi;
    } cases[] = {
        {u"\u4E2D", "?"},  // 中
        {u"a\u4E2Db", "a?b"},
        {u"\u0100", "?"},      // Ā: no best fit to 'A'
        {u"\u2033", "?"},      // ″: no best fit to '"'
        {u"\U0001F600", "?"},  // one character outside the BMP: one '?'
        {u"x\U0001F600\u20AC", "x?\x80"},
        {u"\u0080", "?"},  // a C1 control that 1252 puts € at
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hex(c.ansi), Hex(vrex::WideToAnsi(c.wide))) << Hex16(c.wide);
        // Starts as FALSE so that a TRUE afterwards must have been written by the conversion. The
        // check after the loop starts from TRUE for the opposite reason: it proves that the flag
        // is also cleared when nothing was replaced.
        BOOL used = FALSE;
        EXPECT_EQ(Hex(c.ansi), Hex(ToNarrow(1252, c.wide, &used)));
        EXPECT_TRUE(used) << Hex16(c.wide);
    }
    BOOL used = TRUE;
    EXPECT_EQ("caf\xE9", ToNarrow(1252, u"caf\u00E9", &used));
    EXPECT_FALSE(used);
    // A caller's own default character takes the place of the question mark and still counts as a
    // use of the default.
    EXPECT_EQ("a*b", ToNarrow(1252, u"a\u4E2Db", &used, "*"));
    EXPECT_TRUE(used);
}

TEST(TextCodePage, FiveUndefinedBytesOf1252KeepTheirNumber) {
    // These bytes map to the C1 control of the same number, so 0x81 becomes U+0081 and back.
    // U+0080 is different: byte 0x80 is taken by the euro sign, so that control has no byte and
    // falls back to '?' in the test above.
    for (unsigned char b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) {
        std::string ansi(1, static_cast<char>(b));
        std::u16string wide(1, static_cast<char16_t>(b));
        EXPECT_EQ(Hex16(wide), Hex16(vrex::AnsiToWide(ansi)));
        EXPECT_EQ(Hex(ansi), Hex(vrex::WideToAnsi(wide)));
        // Defined by the table, so even the strict flag accepts them.
        EXPECT_EQ(Hex16(wide), Hex16(ToWide(1252, ansi, MB_ERR_INVALID_CHARS)));
    }
}

TEST(TextCodePage, Every1252ByteAgreesWithGlibcAndRoundTrips) {
    // UTF-16LE is named with its byte order so that iconv writes no byte order mark; the converted
    // unit then sits in the first two output bytes.
    iconv_t cd = iconv_open("UTF-16LE", "CP1252");
    // iconv_open reports failure as (iconv_t)-1, not as a null pointer.
    ASSERT_NE(reinterpret_cast<iconv_t>(-1), cd);
    for (int b = 1; b < 256; ++b) {
        std::string ansi(1, static_cast<char>(b));
        std::u16string ours = vrex::AnsiToWide(ansi);
        ASSERT_EQ(1u, ours.size());
        // Stands before the comparison with glibc so that bytes which glibc refuses are still
        // checked for their round trip.
        EXPECT_EQ(Hex(ansi), Hex(vrex::WideToAnsi(ours))) << "byte " << b;
        // iconv advances the pointers and lowers the counts it is given, so the buffers, pointers
        // and counts are all set up anew for each byte.
        char in[1] = {static_cast<char>(b)};
        char out[4];
        char* inp = in;
        char* outp = out;
        size_t inLeft = 1, outLeft = sizeof out;
        // A byte that glibc does not define gives no second opinion, so it is skipped rather than
        // counted as a mismatch.
        if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1)) continue;
        // Joins the two little-endian bytes: for the euro sign AC 20 becomes 0x20AC. Without the
        // unsigned casts a byte such as AC would be sign-extended and its high bits would
        // overwrite the upper half.
        char16_t theirs = static_cast<char16_t>(static_cast<unsigned char>(out[0]) |
                                                (static_cast<unsigned char>(out[1]) << 8));
        EXPECT_EQ(theirs, ours[0]) << "byte " << b;
    }
    iconv_close(cd);
}

// ---------------------------------------------------------------------------------------------
// The platform's argument and size rules

TEST(TextCodePage, MultiByteToWideCharSizeRules) {
    const char* text = "abc\xE9";
    char16_t buf[16];

    // -1: zero-terminated, and the terminator is converted and counted.
    EXPECT_EQ(5, MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0));
    // The marker shows writes past the stated size: with room for 5 units, buf[5] must still be
    // '#' afterwards.
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(5, MultiByteToWideChar(CP_ACP, 0, text, -1, buf, 5));
    EXPECT_EQ(u"abc\u00E9", std::u16string(buf, 4));
    EXPECT_EQ(u'\0', buf[4]);
    EXPECT_EQ(u'#', buf[5]);

    // An explicit length converts exactly that many bytes, terminator or not.
    EXPECT_EQ(2, MultiByteToWideChar(CP_ACP, 0, text, 2, nullptr, 0));
    // With an explicit length a zero byte is ordinary data: all three bytes are converted, and the
    // 'b' behind the zero arrives too.
    EXPECT_EQ(3, MultiByteToWideChar(CP_ACP, 0, "a\0b", 3, buf, 16));
    EXPECT_EQ(u'\0', buf[1]);
    EXPECT_EQ(u'b', buf[2]);

    // Each row must return 0 and set its own error code. The short-output rows are all just one
    // unit too small: "abc\xE9" with its terminator needs 5 and gets 4, the four-byte UTF-8
    // character needs a surrogate pair and gets 1, and the two kanji need 2 and get 1.
    struct Failure {
        const char* what;
        UINT page;
        DWORD flags;
        const char* in;
        int inLength;
        char16_t* out;
        int outLength;
        DWORD error;
    } failures[] = {
        {"short output", CP_ACP, 0, text, -1, buf, 4, ERROR_INSUFFICIENT_BUFFER},
        {"short UTF-8 output", CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, buf, 1,
         ERROR_INSUFFICIENT_BUFFER},
        {"short DBCS output", 932, 0, "\x93\xfa\x96\x7b", 4, buf, 1, ERROR_INSUFFICIENT_BUFFER},
        {"empty input length", CP_ACP, 0, text, 0, buf, 16, ERROR_INVALID_PARAMETER},
        {"length below -1", CP_ACP, 0, text, -2, buf, 16, ERROR_INVALID_PARAMETER},
        {"null input", CP_ACP, 0, nullptr, -1, buf, 16, ERROR_INVALID_PARAMETER},
        {"null output with a size", CP_ACP, 0, text, -1, nullptr, 16, ERROR_INVALID_PARAMETER},
        {"negative output size", CP_ACP, 0, text, -1, buf, -1, ERROR_INVALID_PARAMETER},
        {"unknown code page", 12345, 0, text, -1, buf, 16, ERROR_INVALID_PARAMETER},
        {"OEM page is not served", 437, 0, text, -1, buf, 16, ERROR_INVALID_PARAMETER},
        {"composite flag", 1252, 0x2, text, -1, buf, 16, ERROR_INVALID_FLAGS},
        {"precomposed flag for UTF-8", CP_UTF8, MB_PRECOMPOSED, text, -1, buf, 16,
         ERROR_INVALID_FLAGS},
        {"strict flag on bad UTF-8", CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, buf, 16,
         ERROR_NO_UNICODE_TRANSLATION},
        {"strict flag on bad DBCS", 932, MB_ERR_INVALID_CHARS, "\x81\x20", 2, buf, 16,
         ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const auto& f : failures) {
        // Clears the error first, so that a code left by the previous row cannot pass for this
        // row's result.
        SetLastError(0);
        EXPECT_EQ(0, MultiByteToWideChar(f.page, f.flags, f.in, f.inLength, f.out, f.outLength))
            << f.what;
        EXPECT_EQ(f.error, GetLastError()) << f.what;
    }
}

TEST(TextCodePage, WideCharToMultiByteSizeRules) {
    const char16_t* text = u"ab\u20AC";
    char buf[16];

    EXPECT_EQ(4, WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr));
    std::fill(std::begin(buf), std::end(buf), '#');
    EXPECT_EQ(4, WideCharToMultiByte(CP_ACP, 0, text, -1, buf, 4, nullptr, nullptr));
    // The length 4 takes in the literal's own terminator, so this also checks that a zero was
    // written after the three characters.
    EXPECT_EQ(std::string("ab\x80", 4), std::string(buf, 4));
    EXPECT_EQ('#', buf[4]);
    EXPECT_EQ(2, WideCharToMultiByte(CP_ACP, 0, text, 2, nullptr, 0, nullptr, nullptr));
    // UTF-8 sizes are bytes: 1 + 1 + 3 + terminator, and 4 for a character outside the BMP.
    EXPECT_EQ(6, WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr));
    // The input length counts UTF-16 units, so this single character has length 2.
    EXPECT_EQ(4, WideCharToMultiByte(CP_UTF8, 0, u"\U0001F600", 2, nullptr, 0, nullptr, nullptr));
    // 932: two bytes per kanji, one per half-width katakana.
    EXPECT_EQ(5,
              WideCharToMultiByte(932, 0, u"\u65E5\u672C\uFF76", 3, nullptr, 0, nullptr, nullptr));

    // Real, non-null pointers for the two UTF-8 rows below, where merely passing one is the error,
    // even though UTF-8 can hold all of the text.
    const char* star = "*";
    BOOL used = FALSE;
    struct Failure {
        const char* what;
        UINT page;
        DWORD flags;
        const char16_t* in;
        int inLength;
        char* out;
        int outLength;
        const char* defaultChar;
        BOOL* usedDefault;
        DWORD error;
    } failures[] = {
        {"short output", CP_ACP, 0, text, -1, buf, 3, nullptr, nullptr, ERROR_INSUFFICIENT_BUFFER},
        {"short UTF-8 output", CP_UTF8, 0, text, 3, buf, 4, nullptr, nullptr,
         ERROR_INSUFFICIENT_BUFFER},
        {"empty input length", CP_ACP, 0, text, 0, buf, 16, nullptr, nullptr,
         ERROR_INVALID_PARAMETER},
        {"null input", CP_ACP, 0, nullptr, -1, buf, 16, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"null output with a size", CP_ACP, 0, text, -1, nullptr, 16, nullptr, nullptr,
         ERROR_INVALID_PARAMETER},
        {"unknown code page", 12345, 0, text, -1, buf, 16, nullptr, nullptr,
         ERROR_INVALID_PARAMETER},
        {"default char with UTF-8", CP_UTF8, 0, text, -1, buf, 16, star, nullptr,
         ERROR_INVALID_PARAMETER},
        {"used-default with UTF-8", CP_UTF8, 0, text, -1, buf, 16, nullptr, &used,
         ERROR_INVALID_PARAMETER},
        {"strict flag outside UTF-8", 1252, WC_ERR_INVALID_CHARS, text, -1, buf, 16, nullptr,
         nullptr, ERROR_INVALID_FLAGS},
        {"composite check", 1252, 0x200, text, -1, buf, 16, nullptr, nullptr, ERROR_INVALID_FLAGS},
        {"strict flag on a lone surrogate", CP_UTF8, WC_ERR_INVALID_CHARS, u"a\xD800", 2, buf, 16,
         nullptr, nullptr, ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const auto& f : failures) {
        // Reset for every row, since several neighbouring rows expect the same error and a stale
        // one would go unnoticed.
        SetLastError(0);
        EXPECT_EQ(0, WideCharToMultiByte(f.page, f.flags, f.in, f.inLength, f.out, f.outLength,
                                         f.defaultChar, f.usedDefault))
            << f.what;
        EXPECT_EQ(f.error, GetLastError()) << f.what;
    }
    // Asking for no best fit is what happens anyway.
    EXPECT_EQ(1, WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, u"\u0100", 1, buf, 16, nullptr,
                                     nullptr));
    EXPECT_EQ('?', buf[0]);
}

// ---------------------------------------------------------------------------------------------
// UTF-8 and bad input

TEST(TextCodePage, Utf8Decoding) {
    // The number of U+FFFD matters as much as their presence. A valid beginning that is cut short
    // counts once: E2 82 gives one. Bytes that cannot continue what came before count separately:
    // after E0 a second byte of 80 is not allowed, so E0, 80 and AF give three.
    struct Case {
        const char* what;
        std::string utf8;
        std::u16string wide;
    } cases[] = {
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         u"\u00E9\u20AC\U0001F600"},
        {"highest scalar", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"stray continuation", "a\x80z", u"a\uFFFDz"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"cut short at the end", "ab\xE2\x82", u"ab\uFFFD"},
        {"cut short before ASCII",
         "\xE2\x82"
         "A",
         u"\uFFFD"
         "A"},
        {"bytes never used", "\xFE\xFF", u"\uFFFD\uFFFD"},
        {"embedded zero kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hex16(c.wide), Hex16(vrex::Utf8ToWide(c.utf8))) << c.what;
        EXPECT_EQ(Hex16(c.wide), Hex16(ToWide(CP_UTF8, c.utf8))) << c.what;
    }
}

TEST(TextCodePage, UnpairedSurrogatesNeverBreakAConversion) {
    // A high surrogate followed by a low one is a single character, hence the one '?' in the last
    // row, while the reversed pair gives two. In UTF-8 each stray becomes EF BF BD, the encoding
    // of U+FFFD.
    struct Case {
        std::u16string wide;
        std::string utf8;
        std::string ansi;
    } cases[] = {
        {u"\xD800", "\xEF\xBF\xBD", "?"},
        {u"a\xDC00z", "a\xEF\xBF\xBDz", "a?z"},
        {u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD", "??"},  // reversed pair: two strays
        {u"x\xD83D", "x\xEF\xBF\xBD", "x?"},                  // high surrogate at the very end
        {u"\xD83D\xDE00", "\xF0\x9F\x98\x80", "?"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hex(c.utf8), Hex(vrex::WideToUtf8(c.wide))) << Hex16(c.wide);
        EXPECT_EQ(Hex(c.ansi), Hex(vrex::WideToAnsi(c.wide))) << Hex16(c.wide);
        // Page 932 shares the ansi column because it has none of these characters either, which
        // takes the same input through a double-byte page as well.
        EXPECT_EQ(Hex(c.ansi), Hex(ToNarrow(932, c.wide))) << Hex16(c.wide);
    }
}

// ---------------------------------------------------------------------------------------------
// Other pages, by number

TEST(TextCodePage, Japanese932RoundTrip) {
    // Mixes both widths: the kanji and full-width kana take two bytes each, as in 93fa for 日, and
    // the four half-width katakana at the end take one each, b6 c0 b6 c5.
    const std::u16string text = u"日本語のテキスト、ｶﾀｶﾅ";
    const std::string bytes = FromHex("93fa967b8cea82cc8365834c835883678141b6c0b6c5");
    EXPECT_EQ(Hex(bytes), Hex(ToNarrow(932, text)));
    EXPECT_EQ(Hex16(text), Hex16(ToWide(932, bytes)));
    // Mixed with ASCII on both sides, and a trail byte that is the ASCII backslash (ソ).
    EXPECT_EQ(u"id=\u30BD\\x", ToWide(932, "id=\x83\x5C\\x"));
    EXPECT_EQ("id=\x83\x5C\\x", ToNarrow(932, u"id=\u30BD\\x"));
}

TEST(TextCodePage, DoubleBytePagesReplaceBadInputAndSwallowNothing) {
    // Only the offending byte is replaced. In "\x81 x" the space is no valid trail byte, so 81
    // alone becomes U+FFFD and the space is read again as itself; taking both bytes as one bad
    // pair would lose a character of the text.
    struct Case {
        const char* what;
        std::string bytes;
        std::u16string wide;
    } cases[] = {
        {"lead byte at the end", "ab\x93", u"ab\uFFFD"},
        {"lead byte before a space", "\x81 x", u"\uFFFD x"},
        {"byte 0xFF", "\xFFz", u"\uFFFDz"},
    };
    for (const auto& c : cases) EXPECT_EQ(Hex16(c.wide), Hex16(ToWide(932, c.bytes))) << c.what;
    BOOL used = FALSE;
    EXPECT_EQ("caf?", ToNarrow(932, u"caf\u00E9", &used));  // é is not in 932
    EXPECT_TRUE(used);
    // The surrogate pair is replaced as one character here too, so there is one star and not two.
    EXPECT_EQ("a*b", ToNarrow(932, u"a\U0001F600b", &used, "*"));
}

// glibc writes some characters that 932 lacks as other characters of the page; the yen sign as
// the backslash would turn a name into a path. They are characters the page cannot hold.
TEST(TextCodePage, DoubleBytePagesWriteNoLookAlikes) {
    for (char16_t c : {u'\u00A5', u'\u203E', u'\u00AC', u'\u00A2', u'\u00A3', u'\u2212', u'\u2016',
                       u'\u2014', u'\u301C'}) {
        BOOL used = FALSE;
        EXPECT_EQ("a?b", ToNarrow(932, std::u16string(u"a") + c + u"b", &used)) << Hex16({&c, 1});
        EXPECT_TRUE(used);
    }
    // Whatever a page writes without the fallback reads back as the same character.
    for (UINT page : {932, 936, 949, 950}) {
        int wrong = 0;
        // Tries every non-ASCII unit of the BMP, one at a time. Surrogates are left out because a
        // lone one is not a character and can only give the fallback.
        for (unsigned u = 0x80; u < 0x10000; ++u) {
            if (u >= 0xD800 && u <= 0xDFFF) continue;
            const std::u16string unit(1, static_cast<char16_t>(u));
            BOOL used = FALSE;
            std::string bytes = ToNarrow(page, unit, &used);
            // The order of the conditions counts: characters that fell back are never read back,
            // and wrong goes up for every mismatch while only the first five per page are printed,
            // so one bad table cannot flood the log.
            if (!used && ToWide(page, bytes) != unit && ++wrong <= 5)
                ADD_FAILURE() << page << ": U+" << Hex16(unit) << " written as " << Hex(bytes);
        }
        EXPECT_EQ(0, wrong) << page;
    }
}

// Long texts go to iconv in pieces: a character that a piece boundary cuts reads as if the text
// were converted whole, wherever the boundary falls.
TEST(TextCodePage, LongDoubleByteTextsConvertAsTheirCharactersDo) {
    // Seven bytes, so that every place in them meets a piece boundary of the bytes.
    const std::u16string pattern = u"\u65E5ab\uFF76cd";
    // Split after the hex escapes so that they do not swallow the letters a to d, which are hex
    // digits too.
    const std::string patternBytes =
        "\x93\xfa"
        "ab\xb6"
        "cd";
    std::u16string text;
    std::string bytes;
    // 1500 repeats make 10500 bytes but 9000 UTF-16 units, since the pattern has seven bytes and
    // six units; the two directions therefore meet their boundaries at different places.
    for (int i = 0; i < 1500; ++i) {
        text += pattern;
        bytes += patternBytes;
    }
    EXPECT_EQ(Hex(bytes), Hex(ToNarrow(932, text)));
    EXPECT_EQ(Hex16(text), Hex16(ToWide(932, bytes)));
    // A character lacking, an unpaired surrogate, a lead byte cut short: at the very end only.
    BOOL used = FALSE;
    // Two separate fallbacks are expected: one for the yen sign, which 932 lacks, and one for the
    // high surrogate with nothing after it.
    EXPECT_EQ(Hex(bytes + "??"), Hex(ToNarrow(932, text + u"\u00A5\xD800", &used)));
    EXPECT_TRUE(used);
    EXPECT_EQ(Hex16(text + u"\uFFFD"), Hex16(ToWide(932, bytes + "\x93")));
}

TEST(TextCodePage, EachServedPageConvertsItsOwnLetters) {
    // The lacking letter must be missing from the page of its row: 中 serves the single-byte pages
    // and Thai ก the East Asian ones. 中 under both 936 and 950 shows that the page number really
    // selects the table, as its bytes are d6d0 in one and a4a4 in the other.
    struct Case {
        UINT page;
        std::u16string wide;
        const char* hex;
        std::u16string lacking;
    } cases[] = {
        {1250, u"ł", "b3", u"中"},  {1251, u"Ж", "c6", u"中"},  {1253, u"Ω", "d9", u"中"},
        {1254, u"ğ", "f0", u"中"},  {1255, u"א", "e0", u"中"},  {1256, u"ش", "d4", u"中"},
        {1257, u"ą", "e0", u"中"},  {1258, u"đ", "f0", u"中"},  {874, u"ก", "a1", u"中"},
        {936, u"中", "d6d0", u"ก"}, {949, u"한", "c7d1", u"ก"}, {950, u"中", "a4a4", u"ก"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.hex, Hex(ToNarrow(c.page, c.wide))) << c.page;
        EXPECT_EQ(Hex16(c.wide), Hex16(ToWide(c.page, FromHex(c.hex)))) << c.page;
        EXPECT_EQ("a?b", ToNarrow(c.page, u"a" + c.lacking + u"b")) << c.page;
    }
}

TEST(TextCodePage, ConcurrentConversionsInSeveralPages) {
    const std::u16string japanese = u"日本語のテキスト";
    // Worked out before the threads start, so that they share it read-only.
    const std::string japaneseBytes = ToNarrow(932, japanese);
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop changes it and ends while the threads run;
        // everything else is shared by reference and outlives them, since they are joined below.
        // The remainder of t by 3 gives each page two threads, so the same page is also used by
        // two threads at once.
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            // First use of 1253 and 949 races in these threads too.
            UINT page = t % 3 == 0 ? 932 : t % 3 == 1 ? 1253 : 949;
            for (int i = 0; i < 500; ++i) {
                if (page == 932) {
                    if (ToWide(932, japaneseBytes) != japanese) ++failures;
                    if (ToNarrow(932, japanese) != japaneseBytes) ++failures;
                } else if (page == 1253) {
                    if (ToWide(1253, "\xD9") != u"Ω") ++failures;
                } else {
                    if (ToNarrow(949, u"한") != "\xC7\xD1") ++failures;
                }
                // Every thread also uses the ANSI page, which mixes 1252 conversions with those of
                // its own page.
                if (vrex::AnsiToWide("caf\xE9") != u"caf\u00E9") ++failures;
            }
        });
    }
    // Opens the gate that the threads spin on, so that their first conversions fall as close
    // together as possible.
    go = true;
    // Joining comes before the check, so the count is final when it is read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, failures.load());
}

// ---------------------------------------------------------------------------------------------
// The ANSI code page chosen by VREX_ACP, in a child process that reads it fresh.
//
// The child prints its ANSI code page, then one line per argument: "a:<hex>" converts ANSI bytes
// to UTF-16 and back, "w:<hex>" converts UTF-16 to ANSI, "c:<hex>:<hex>" compares two ANSI texts
// without regard to case.

VREX_TEST_CHILD(acp_probe) {
    // Sent whatever the arguments are, so the parent always gets one line more than it passed
    // arguments, and the answer to args[i] is lines[i + 1].
    vrex_test::ChildSay(std::to_string(GetACP()));
    for (const auto& arg : args) {
        // Drops the letter and the colon. An argument shorter than two characters would make
        // substr throw.
        std::string payload = arg.substr(2);
        if (arg[0] == 'a') {
            std::u16string wide = vrex::AnsiToWide(FromHex(payload));
            vrex_test::ChildSay(Hex16(wide) + " " + Hex(vrex::WideToAnsi(wide)));
        } else if (arg[0] == 'w') {
            vrex_test::ChildSay(Hex(vrex::WideToAnsi(FromHex16(payload))));
        } else {
            // The prefix is already gone, so this finds the colon between the two texts: "c:c6:e6"
            // leaves "c6:e6", split into c6 and e6.
            auto colon = payload.find(':');
            int order = vrex::CompareAnsiNoCase(FromHex(payload.substr(0, colon)),
                                                FromHex(payload.substr(colon + 1)));
            // Reduces the result to its sign, so that the tests do not depend on how large a
            // number the comparison returns.
            vrex_test::ChildSay(order < 0 ? "<" : order > 0 ? ">" : "=");
        }
    }
    return 0;
}

// Runs the probe with VREX_ACP set to `acp` (unset when empty) and returns its lines.
std::vector<std::string> ProbeWithAcp(std::optional<std::string> acp,
                                      const std::vector<std::string>& args) {
    // Keeps a copy and not the pointer, because the string that getenv returns may be changed or
    // freed by the setenv or unsetenv that follows. An acp without a value removes the variable,
    // while an empty string sets it to empty text; ChoiceOfCodePage tests both.
    std::optional<std::string> saved;
    if (const char* old = std::getenv("VREX_ACP")) saved = old;
    if (acp)
        ::setenv("VREX_ACP", acp->c_str(), 1);
    else
        ::unsetenv("VREX_ACP");
    // The variable must hold the probe's value while the child is created. The parent's own value
    // is put back right afterwards, so later tests in this process find the environment unchanged.
    vrex_test::ChildProcess child("acp_probe", args);
    if (saved)
        ::setenv("VREX_ACP", saved->c_str(), 1);
    else
        ::unsetenv("VREX_ACP");
    std::vector<std::string> lines;
    // Runs to i <= size() to include the code page line that comes before the answers.
    for (size_t i = 0; i <= args.size(); ++i) lines.push_back(child.ReadLine());
    EXPECT_EQ(0, child.Wait());
    return lines;
}

TEST(TextAnsiCodePage, Utf8AsAnsiCodePage) {
    auto lines = ProbeWithAcp("65001", {
                                           "a:c3a9e282ac",  // é€
                                           "a:61ff62",      // bad byte: U+FFFD, then EF BF BD
                                           "w:4e2d",        // 中: UTF-8 holds everything
                                           "w:d800",        // lone surrogate
                                           "c:c389:c3a9",   // É vs é
                                           "c:7b30413142:7b30613162",  // {0A1B vs {0a1b
                                       });
    ASSERT_EQ(7u, lines.size());
    // Checked first because it shows that the choice took effect; the other answers mean nothing
    // under another page.
    EXPECT_EQ("65001", lines[0]);
    EXPECT_EQ("00e920ac c3a9e282ac", lines[1]);
    // The bad byte does not survive the round trip: FF is read as U+FFFD and written back as that
    // character's three bytes.
    EXPECT_EQ("0061fffd0062 61efbfbd62", lines[2]);
    EXPECT_EQ("e4b8ad", lines[3]);
    EXPECT_EQ("efbfbd", lines[4]);
    EXPECT_EQ("=", lines[5]);
    EXPECT_EQ("=", lines[6]);
}

TEST(TextAnsiCodePage, JapaneseAsAnsiCodePage) {
    auto lines = ProbeWithAcp("932", {
                                         "a:93fa967b8cea",  // 日本語
                                         "w:00e9",          // é: not in 932
                                         // ア (83 41) and ヂ (83 61) differ only in a trail
                                         // byte that looks like ASCII 'A' / 'a'.
                                         "c:8341:8361", "c:41428341:61628361",
                                         "c:41428341:61628341",  // ABア vs abア
                                     });
    ASSERT_EQ(6u, lines.size());
    EXPECT_EQ("932", lines[0]);
    EXPECT_EQ("65e5672c8a9e 93fa967b8cea", lines[1]);
    EXPECT_EQ("3f", lines[2]);
    // The next two answers show that case folding must work on characters, not bytes: 83 41 and 83
    // 61 would count as equal if their trail bytes were folded as 'A' and 'a'. In the longer pair
    // the leading AB and ab match, and the katakana decide.
    EXPECT_EQ("<", lines[3]);
    EXPECT_EQ("<", lines[4]);
    EXPECT_EQ("=", lines[5]);
}

TEST(TextAnsiCodePage, ChoiceOfCodePage) {
    // A page is taken only if the whole text is the number of a served page. 437 is a real number
    // but not served, and "-1251" and "1251x" contain a good number with something extra; all of
    // these end up at 1252 rather than as an error.
    struct Case {
        std::optional<std::string> acp;
        const char* expected;
    } cases[] = {
        {std::nullopt, "1252"}, {"1252", "1252"},  {"1251", "1251"},  {"874", "874"},
        {"936", "936"},         {"437", "1252"},   {"0", "1252"},     {"abc", "1252"},
        {"", "1252"},           {"-1251", "1252"}, {"1251x", "1252"}, {"99999999", "1252"},
    };
    for (const auto& c : cases) {
        // Without arguments the child prints just its code page, so lines[0] is the whole answer.
        auto lines = ProbeWithAcp(c.acp, {});
        EXPECT_EQ(c.expected, lines[0]) << (c.acp ? *c.acp : "(unset)");
    }
}

TEST(TextAnsiCodePage, CyrillicAsAnsiCodePage) {
    // C6 and E6 are Ж and ж here, but would be Æ and æ in 1252, so the UTF-16 half of the first
    // answer tells the two pages apart. é has no place in 1251 and becomes 3f, the question mark.
    auto lines = ProbeWithAcp("1251", {"a:c6e6", "c:c6:e6", "w:00e9"});
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("04160436 c6e6", lines[1]);  // Жж
    EXPECT_EQ("=", lines[2]);
    EXPECT_EQ("3f", lines[3]);
}

}  // namespace
