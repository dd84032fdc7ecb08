// Case-insensitive comparison: simple Unicode case folding, code-unit order, no locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "testlib/test_support.h"
#include "vrex/codepage.h"
#include "vrex/hresult.h"
#include "vrex/last_error.h"

namespace {

int Cmp(std::u16string_view a, std::u16string_view b, DWORD flags = NORM_IGNORECASE) {
    return CompareStringW(LOCALE_USER_DEFAULT, flags, a.data(), static_cast<int>(a.size()),
                          b.data(), static_cast<int>(b.size()));
}

struct Pair {
    const char* what;
    std::u16string a;
    std::u16string b;
    bool equal;
};

const Pair kPairs[] = {
    {"Latin-1 accent", u"\u00C9", u"\u00E9", true},
    {"dictionary id", u"{0A1B2C3D-4E5F}", u"{0a1b2c3d-4e5f}", true},
    {"sharp s is not ss (simple folding)", u"\u00DF", u"ss", false},
    {"capital sharp s folds to sharp s", u"\u1E9E", u"\u00DF", true},
    {"final sigma", u"\u03A3\u03C3\u03C2", u"\u03C3\u03C3\u03C3", true},
    {"Kelvin sign", u"\u212A", u"k", true},
    {"Ohm sign", u"\u2126", u"\u03C9", true},
    {"long s", u"\u017F", u"s", true},
    {"titlecase digraph", u"\u01C4\u01C5", u"\u01C6\u01C6", true},
    {"Cherokee folds to its capitals", u"\uAB70", u"\u13A0", true},
    {"fullwidth", u"\uFF21", u"\uFF41", true},
    {"Cyrillic", u"\u0416", u"\u0436", true},
    // Turkic letters keep their identity whatever the locale: only I and i pair up.
    {"I and i", u"I", u"i", true},
    {"dotless i is not I", u"\u0131", u"I", false},
    {"dotted capital I is not i", u"\u0130", u"i", false},
    {"different letters", u"abc", u"abd", false},
    {"prefix", u"abc", u"ABCD", false},
    {"both empty", u"", u"", true},
};

TEST(TextCaseFold, PairsUnderTheComparison) {
    for (const auto& p : kPairs) {
        int result = Cmp(p.a, p.b);
        EXPECT_NE(0, result) << p.what;
        EXPECT_EQ(p.equal, result == CSTR_EQUAL) << p.what;
        EXPECT_EQ(p.equal, lstrcmpiW(p.a.c_str(), p.b.c_str()) == 0) << p.what;
        // Symmetric: equal both ways, and an order that flips.
        EXPECT_EQ(4 - Cmp(p.a, p.b), Cmp(p.b, p.a)) << p.what;
    }
}

TEST(TextCaseFold, OrderIsCodeUnitOrderOfTheFoldedTexts) {
    struct Case {
        std::u16string a, b;
        DWORD flags;
        int expected;
    } cases[] = {
        {u"a", u"B", NORM_IGNORECASE, CSTR_LESS_THAN},  // a < b once folded
        {u"a", u"B", 0, CSTR_GREATER_THAN},             // 0x61 > 0x42 as they stand
        {u"A", u"a", 0, CSTR_LESS_THAN},
        {u"A", u"a", LINGUISTIC_IGNORECASE, CSTR_EQUAL},
        {u"abc", u"ABCD", NORM_IGNORECASE, CSTR_LESS_THAN},
        {u"Z", u"\u00E9", NORM_IGNORECASE, CSTR_LESS_THAN},
        {u"\U0001F600", u"\uFFFF", NORM_IGNORECASE, CSTR_LESS_THAN},  // surrogates sort as units
        {u"x", u"x", NORM_IGNORECASE | SORT_STRINGSORT, CSTR_EQUAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, Cmp(c.a, c.b, c.flags));
    }
    EXPECT_EQ(-1, lstrcmpiW(u"apple", u"Banana"));
    EXPECT_EQ(1, lstrcmpiW(u"cherry", u"Banana"));
    EXPECT_EQ(0, lstrcmpiW(u"BANANA", u"banana"));
}

TEST(TextCaseFold, CompareStringArguments) {
    // Negative lengths mean zero-terminated; explicit lengths compare exactly that much.
    EXPECT_EQ(CSTR_EQUAL, CompareStringA(0, NORM_IGNORECASE, "abcX", 3, "ABC", -1));
    EXPECT_EQ(CSTR_GREATER_THAN, CompareStringA(0, NORM_IGNORECASE, "abcX", 4, "ABC", -5));
    EXPECT_EQ(CSTR_EQUAL, CompareStringA(0, NORM_IGNORECASE, "", -1, "x", 0));
    EXPECT_EQ(CSTR_EQUAL, CompareStringW(0, NORM_IGNORECASE, u"ab\0c", 4, u"AB\0C", 4));
    EXPECT_EQ(CSTR_LESS_THAN, CompareStringW(0, NORM_IGNORECASE, u"ab\0c", 4, u"AB\0D", 4));
    // The locale takes no part: Turkish gives the same answer as English.
    EXPECT_EQ(CSTR_EQUAL, CompareStringA(0x041F, NORM_IGNORECASE, "I", -1, "i", -1));
    EXPECT_EQ(CSTR_EQUAL, CompareStringW(0x041F, NORM_IGNORECASE, u"I", -1, u"i", -1));

    struct Failure {
        const char* what;
        DWORD flags;
        const char* a;
        const char* b;
        DWORD error;
    } failures[] = {
        {"null first", NORM_IGNORECASE, nullptr, "x", ERROR_INVALID_PARAMETER},
        {"null second", NORM_IGNORECASE, "x", nullptr, ERROR_INVALID_PARAMETER},
        {"ignore symbols is not offered", 0x4, "x", "x", ERROR_INVALID_FLAGS},
        {"ignore width is not offered", 0x20000, "x", "x", ERROR_INVALID_FLAGS},
    };
    for (const auto& f : failures) {
        SetLastError(0);
        EXPECT_EQ(0, CompareStringA(0, f.flags, f.a, -1, f.b, -1)) << f.what;
        EXPECT_EQ(f.error, GetLastError()) << f.what;
        std::u16string wa =
            f.a ? std::u16string(f.a, f.a + std::char_traits<char>::length(f.a)) : std::u16string();
        std::u16string wb =
            f.b ? std::u16string(f.b, f.b + std::char_traits<char>::length(f.b)) : std::u16string();
        SetLastError(0);
        EXPECT_EQ(0, CompareStringW(0, f.flags, f.a ? wa.c_str() : nullptr, -1,
                                    f.b ? wb.c_str() : nullptr, -1))
            << f.what;
        EXPECT_EQ(f.error, GetLastError()) << f.what;
    }
    // lstrcmpi cannot fail: a null text is an empty one.
    EXPECT_EQ(0, lstrcmpiA(nullptr, ""));
    EXPECT_EQ(-1, lstrcmpiA(nullptr, "a"));
    EXPECT_EQ(1, lstrcmpiW(u"a", nullptr));
}

TEST(TextCaseFold, FoldCaseOfSingleUnits) {
    struct Case {
        char16_t in, out;
    } cases[] = {
        {u'A', u'a'},     {u'z', u'z'},     {u'@', u'@'},     {u'[', u'['},     {0x00C0, 0x00E0},
        {0x00D7, 0x00D7}, {0x00DF, 0x00DF}, {0x0178, 0x00FF}, {0x0130, 0x0130}, {0x0131, 0x0131},
        {0x1E9E, 0x00DF}, {0x03C2, 0x03C3}, {0x03F4, 0x03B8}, {0x1F88, 0x1F80}, {0x24B6, 0x24D0},
        {0x10A0, 0x2D00}, {0x13F8, 0x13F0}, {0xA7C5, 0x0282}, {0xD83D, 0xD83D}, {0xFFFF, 0xFFFF},
        {0x0000, 0x0000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<unsigned>(c.out), static_cast<unsigned>(vrex::FoldCase(c.in)))
            << std::hex << static_cast<unsigned>(c.in);
    }
}

TEST(TextCaseFold, FoldingIsIdempotentAndKeepsAsciiInAscii) {
    int changed = 0;
    for (unsigned c = 0; c <= 0xFFFF; ++c) {
        char16_t f = vrex::FoldCase(static_cast<char16_t>(c));
        ASSERT_EQ(f, vrex::FoldCase(f)) << std::hex << c;
        if (f != c) ++changed;
        if (c < 0x80) {
            bool upper = c >= 'A' && c <= 'Z';
            ASSERT_EQ(upper ? c + 32 : c, static_cast<unsigned>(f)) << c;
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            ASSERT_EQ(c, static_cast<unsigned>(f));
        }
    }
    // Over a thousand BMP characters have a simple folding; a broken table loses most of them.
    EXPECT_GT(changed, 1100);
}

TEST(TextCaseFold, AnsiComparisonIn1252) {
    ASSERT_EQ(1252u, GetACP()) << "these cases are written for the default ANSI code page";
    struct Case {
        std::string a, b;
        int sign;
    } cases[] = {
        {"\xC9", "\xE9", 0},  // É é
        {"{0A1B2C3D}", "{0a1b2c3d}", 0},
        {"\x8A\x8C\x9F", "\x9A\x9C\xFF", 0},  // ŠŒŸ šœÿ: across the 0x80 block
        {"\xDF", "ss", 1},                    // ß is not ss
        {std::string("ab\0x", 4), std::string("AB\0y", 4), 0},  // ends at the first zero byte
        {"abc", "abd", -1},
        {"ab", "abc", -1},
        {"a\xE9", "A\xC9z", -1},
        {"\xE9", "f", 1},     // é (U+00E9) sorts after f
        {"\x80", "\xE9", 1},  // € (U+20AC) sorts after é
        {"", "", 0},
    };
    for (const auto& c : cases) {
        int order = vrex::CompareAnsiNoCase(c.a, c.b);
        EXPECT_EQ(c.sign, order < 0 ? -1 : order > 0 ? 1 : 0) << c.a << " / " << c.b;
        int reverse = vrex::CompareAnsiNoCase(c.b, c.a);
        EXPECT_EQ(-c.sign, reverse < 0 ? -1 : reverse > 0 ? 1 : 0) << c.b << " / " << c.a;
        EXPECT_EQ(c.sign == 0, vrex::FoldAnsiNoCase(c.a) == vrex::FoldAnsiNoCase(c.b))
            << c.a << " / " << c.b;
        if (c.a.find('\0') == std::string::npos) {
            EXPECT_EQ(c.sign, lstrcmpiA(c.a.c_str(), c.b.c_str()));
            EXPECT_EQ(c.sign + 2,
                      CompareStringA(0, NORM_IGNORECASE, c.a.c_str(), -1, c.b.c_str(), -1));
        }
    }
}

TEST(TextCaseFold, ResultsDoNotDependOnTheProcessLocale) {
    auto sample = [] {
        std::string s;
        s += std::to_string(lstrcmpiA("I", "i"));
        s += std::to_string(lstrcmpiA("\xC9", "\xE9"));
        s += std::to_string(lstrcmpiW(u"\u0131", u"I"));
        s += std::to_string(lstrcmpiW(u"\u0130", u"i"));
        s += std::to_string(lstrcmpiW(u"\u00DF", u"SS"));
        s += std::to_string(Cmp(u"a", u"B"));
        return s;
    };
    const std::string inC = sample();
    std::string saved = std::setlocale(LC_ALL, nullptr);
    int tried = 0;
    for (const char* name : {"C.UTF-8", "C.utf8", "tr_TR.UTF-8", "tr_TR.utf8", "de_DE.UTF-8",
                             "az_AZ.UTF-8", "POSIX"}) {
        if (!std::setlocale(LC_ALL, name)) continue;
        ++tried;
        EXPECT_EQ(inC, sample()) << name;
    }
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_GT(tried, 0);
    EXPECT_EQ("001111", inC);  // I = i, É = é, ı > I, İ > i, ß > SS, a < B
}

// The quick paths of CompareAnsiNoCase (eight ASCII bytes at a time, bytes, the single-byte
// table) against the plain one: the whole texts, up to their first zero byte, converted and
// compared by CompareStringW; and the folded forms, equal exactly when the texts match. Texts
// are made from bytes where the quick paths have edges: case pairs, the neighbours of 'A'..'Z',
// zero bytes, and bytes of two-byte characters.
int CountCompareMismatches(unsigned seed, int rounds) {
    static const unsigned char kBytes[] = {'a',  'A',  'z',  'Z',  '@',  '[',  '`',
                                           '{',  '0',  '-',  0,    0x80, 0x83, 0x41 + 0x20,
                                           0x5C, 0x9F, 0xC9, 0xE9, 0xC3, 0xA9, 0xFF};
    std::mt19937 rng(seed);
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    int mismatches = 0;
    for (int r = 0; r < rounds; ++r) {
        std::string a;
        unsigned length = pick(26);
        for (unsigned k = 0; k < length; ++k) {
            // Mostly plain letters, so that the eight-byte path runs; now and then an edge.
            a.push_back(static_cast<char>(pick(4) ? 'a' + pick(26) : kBytes[pick(sizeof kBytes)]));
        }
        std::string b = a;
        for (char& c : b) {
            if (c >= 'a' && c <= 'z' && pick(2)) c = static_cast<char>(c - 32);
        }
        if (pick(2) && !b.empty())
            b[pick(static_cast<unsigned>(b.size()))] =
                static_cast<char>(kBytes[pick(sizeof kBytes)]);
        if (pick(4) == 0) b.resize(pick(static_cast<unsigned>(b.size()) + 1));
        if (pick(4) == 0) b += static_cast<char>(kBytes[pick(sizeof kBytes)]);

        std::u16string wa = vrex::AnsiToWide(a.substr(0, a.find('\0')));
        std::u16string wb = vrex::AnsiToWide(b.substr(0, b.find('\0')));
        int expected = CompareStringW(0, NORM_IGNORECASE, wa.c_str(), static_cast<int>(wa.size()),
                                      wb.c_str(), static_cast<int>(wb.size())) -
                       2;
        int order = vrex::CompareAnsiNoCase(a, b);
        int got = order < 0 ? -1 : order > 0 ? 1 : 0;
        if (got != expected) ++mismatches;
        if ((got == 0) != (vrex::FoldAnsiNoCase(a) == vrex::FoldAnsiNoCase(b))) ++mismatches;
    }
    return mismatches;
}

TEST(TextCaseFold, QuickAnsiComparisonAgreesWithThePlainOne) {
    EXPECT_EQ(0, CountCompareMismatches(1, 20000));
}

VREX_TEST_CHILD(compare_property) {
    vrex_test::ChildSay(std::to_string(GetACP()) + " " +
                        std::to_string(CountCompareMismatches(2, 20000)));
    return 0;
}

TEST(TextCaseFold, QuickAnsiComparisonAgreesInOtherAnsiCodePages) {
    std::optional<std::string> saved;
    if (const char* old = std::getenv("VREX_ACP")) saved = old;
    for (const char* acp : {"932", "65001", "1251"}) {
        ::setenv("VREX_ACP", acp, 1);
        vrex_test::ChildProcess child("compare_property");
        EXPECT_EQ(std::string(acp) + " 0", child.ReadLine());
        EXPECT_EQ(0, child.Wait());
    }
    if (saved)
        ::setenv("VREX_ACP", saved->c_str(), 1);
    else
        ::unsetenv("VREX_ACP");
}

}  // namespace
