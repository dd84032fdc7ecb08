// Automation strings: the byte layout, lengths, reallocation and the BStr holder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vrex/holders.h"

namespace {

// The whole block as bytes: the 4-byte count, the data and the two terminator bytes.
std::vector<unsigned char> BlockBytes(BSTR s) {
    const auto* start = reinterpret_cast<const unsigned char*>(s) - 4;
    return {start, start + 4 + SysStringByteLen(s) + 2};
}

TEST(BstrTest, BlockIsCountThenDataThenTwoZeroBytes) {
    struct Case {
        const char* name;
        BSTR s;
        std::vector<unsigned char> expected;
    };
    const OLECHAR withZero[] = {u'a', 0, u'\u20AC'};
    Case cases[] = {
        {"chars with an embedded zero",
         SysAllocStringLen(withZero, 3),
         {6, 0, 0, 0, 'a', 0, 0, 0, 0xAC, 0x20, 0, 0}},
        {"odd byte length", SysAllocStringByteLen("abc", 3), {3, 0, 0, 0, 'a', 'b', 'c', 0, 0}},
        {"embedded zero bytes",
         SysAllocStringByteLen("a\0b\0", 4),
         {4, 0, 0, 0, 'a', 0, 'b', 0, 0, 0}},
        {"empty", SysAllocString(u""), {0, 0, 0, 0, 0, 0}},
        {"no text, zero-filled", SysAllocStringByteLen(nullptr, 3), {3, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(nullptr, c.s);
        EXPECT_EQ(c.expected, BlockBytes(c.s));
        SysFreeString(c.s);
    }
}

TEST(BstrTest, LengthsInCharactersAndBytes) {
    struct Case {
        const char* name;
        BSTR s;
        UINT chars;
        UINT bytes;
    };
    Case cases[] = {
        {"null is empty", nullptr, 0, 0},
        {"stops at the first zero", SysAllocString(u"ab\0cd"), 2, 4},
        {"keeps embedded zeros", SysAllocStringLen(u"ab\0cd", 5), 5, 10},
        {"odd bytes round down", SysAllocStringByteLen("abcde", 5), 2, 5},
        {"no text with a length", SysAllocStringLen(nullptr, 7), 7, 14},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.chars, SysStringLen(c.s));
        EXPECT_EQ(c.bytes, SysStringByteLen(c.s));
        SysFreeString(c.s);
    }
    EXPECT_EQ(nullptr, SysAllocString(nullptr));
    SysFreeString(nullptr);
}

TEST(BstrTest, UninitialisedRequestIsZeroFilled) {
    BSTR s = SysAllocStringLen(nullptr, 4);
    ASSERT_NE(nullptr, s);
    for (UINT i = 0; i <= 4; ++i) EXPECT_EQ(0, s[i]) << i;
    SysFreeString(s);
}

TEST(BstrTest, AbsurdLengthsAreRefusedNotWrapped) {
    // 0x80000000 characters would be 2^32 bytes: a 32-bit product wraps to 0.
    EXPECT_EQ(nullptr, SysAllocStringLen(nullptr, 0x80000000u));
    EXPECT_EQ(nullptr, SysAllocStringLen(nullptr, UINT32_MAX));
    EXPECT_EQ(nullptr, SysAllocStringLen(nullptr, 0x40000000u));
    EXPECT_EQ(nullptr, SysAllocStringByteLen(nullptr, 0x80000000u));
    EXPECT_EQ(nullptr, SysAllocStringByteLen(nullptr, UINT32_MAX));
}

TEST(BstrTest, ReallocationMayReadFromTheOldString) {
    BSTR s = SysAllocString(u"hello world");
    ASSERT_TRUE(SysReAllocStringLen(&s, s + 6, 5));
    EXPECT_EQ(std::u16string(u"world"), std::u16string(s, SysStringLen(s)));
    ASSERT_TRUE(SysReAllocString(&s, s + 1));
    EXPECT_EQ(std::u16string(u"orld"), std::u16string(s));
    SysFreeString(s);
}

TEST(BstrTest, ReallocationFailureKeepsTheOldString) {
    BSTR s = SysAllocString(u"keep");
    BSTR before = s;
    EXPECT_FALSE(SysReAllocStringLen(&s, nullptr, 0x80000000u));
    EXPECT_EQ(before, s);
    EXPECT_EQ(std::u16string(u"keep"), std::u16string(s));
    EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
    EXPECT_FALSE(SysReAllocStringLen(nullptr, u"x", 1));
    SysFreeString(s);
}

TEST(BstrTest, ReallocationToNullTextGivesAnEmptyString) {
    BSTR s = SysAllocString(u"gone");
    ASSERT_TRUE(SysReAllocString(&s, nullptr));
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(0u, SysStringLen(s));
    ASSERT_TRUE(SysReAllocStringLen(&s, nullptr, 2));
    EXPECT_EQ(2u, SysStringLen(s));
    EXPECT_EQ(0, s[0]);
    SysFreeString(s);
}

TEST(BStrHolderTest, CopiesKeepEveryByte) {
    BSTR odd = SysAllocStringByteLen("abc", 3);
    vrex::BStr copy = vrex::BStr::Copy(odd);
    vrex::BStr second(copy);
    for (const vrex::BStr* b : {&copy, &second}) {
        ASSERT_NE(odd, b->Get());
        EXPECT_EQ(3u, SysStringByteLen(b->Get()));
        EXPECT_EQ(0, std::memcmp(odd, b->Get(), 3));
    }
    SysFreeString(odd);
    EXPECT_EQ(nullptr, vrex::BStr::Copy(nullptr).Get());
    EXPECT_EQ(nullptr, vrex::BStr(vrex::BStr()).Get());
}

TEST(BStrHolderTest, PutFreesTheHeldString) {
    vrex::BStr s(u"first");
    *s.Put() = SysAllocString(u"second");
    EXPECT_EQ(u"second", s.View());
    BSTR raw = s.Detach();
    EXPECT_EQ(nullptr, s.Get());
    SysFreeString(raw);
}

}  // namespace
