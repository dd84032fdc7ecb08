// Safe arrays: bounds and their stored order, column-major indexing with non-zero lower bounds,
// element copies, the lock count, deep copies and refused sizes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "platform/counted_object.h"
#include "vrex/holders.h"

namespace {

using vrex_test::CountedObject;

TEST(SafeArrayTest, BoundsAreGivenLeftmostFirstAndStoredRightmostFirst) {
    SAFEARRAYBOUND bounds[] = {{2, 1}, {3, -1}, {4, 10}};
    vrex::SafeArrayHolder a(SafeArrayCreate(VT_I4, 3, bounds));
    ASSERT_NE(nullptr, a.Get());
    EXPECT_EQ(3u, SafeArrayGetDim(a.Get()));
    EXPECT_EQ(4u, SafeArrayGetElemsize(a.Get()));
    // The descriptor's own order, which compiled clients read directly.
    EXPECT_EQ(4u, a.Get()->rgsabound[0].cElements);
    EXPECT_EQ(10, a.Get()->rgsabound[0].lLbound);
    EXPECT_EQ(2u, a.Get()->rgsabound[2].cElements);

    struct Case {
        UINT dim;
        LONG lower;
        LONG upper;
    } cases[] = {{1, 1, 2}, {2, -1, 1}, {3, 10, 13}};
    for (const Case& c : cases) {
        LONG lower = 0, upper = 0;
        EXPECT_EQ(S_OK, SafeArrayGetLBound(a.Get(), c.dim, &lower));
        EXPECT_EQ(S_OK, SafeArrayGetUBound(a.Get(), c.dim, &upper));
        EXPECT_EQ(c.lower, lower) << c.dim;
        EXPECT_EQ(c.upper, upper) << c.dim;
    }
    LONG ignored = 0;
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetLBound(a.Get(), 0, &ignored));
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetUBound(a.Get(), 4, &ignored));
    EXPECT_EQ(E_INVALIDARG, SafeArrayGetLBound(nullptr, 1, &ignored));
    EXPECT_EQ(E_INVALIDARG, SafeArrayGetUBound(a.Get(), 1, nullptr));
    EXPECT_EQ(0u, SafeArrayGetDim(nullptr));
}

TEST(SafeArrayTest, DataIsColumnMajorWithNonZeroLowerBounds) {
    // a(1 To 2, -1 To 1): the first index varies fastest in memory.
    SAFEARRAYBOUND bounds[] = {{2, 1}, {3, -1}};
    vrex::SafeArrayHolder a(SafeArrayCreate(VT_I4, 2, bounds));
    ASSERT_NE(nullptr, a.Get());
    for (LONG i = 1; i <= 2; ++i) {
        for (LONG j = -1; j <= 1; ++j) {
            LONG indices[] = {i, j};
            LONG value = 10 * i + j;
            ASSERT_EQ(S_OK, SafeArrayPutElement(a.Get(), indices, &value));
        }
    }
    {
        vrex::SafeArrayAccess access(a.Get());
        const LONG* data = static_cast<const LONG*>(access.Data());
        const LONG expected[] = {9, 19, 10, 20, 11, 21};
        for (int k = 0; k < 6; ++k) EXPECT_EQ(expected[k], data[k]) << k;
    }
    LONG indices[] = {2, 0};
    LONG value = 0;
    ASSERT_EQ(S_OK, SafeArrayGetElement(a.Get(), indices, &value));
    EXPECT_EQ(20, value);
}

TEST(SafeArrayTest, IndicesOutsideTheirDimensionAreBadIndex) {
    SAFEARRAYBOUND bounds[] = {{2, 1}, {3, -1}};
    vrex::SafeArrayHolder a(SafeArrayCreate(VT_I2, 2, bounds));
    ASSERT_NE(nullptr, a.Get());
    LONG cases[][2] = {{0, 0}, {3, 0}, {1, -2}, {1, 2}, {INT32_MIN, 0}, {1, INT32_MAX}};
    for (auto& indices : cases) {
        SHORT value = 5;
        EXPECT_EQ(DISP_E_BADINDEX, SafeArrayPutElement(a.Get(), indices, &value))
            << indices[0] << "," << indices[1];
        EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetElement(a.Get(), indices, &value));
    }
    EXPECT_EQ(0u, a.Get()->cLocks);
    LONG fine[] = {1, 1};
    EXPECT_EQ(E_INVALIDARG, SafeArrayPutElement(a.Get(), fine, nullptr));
    EXPECT_EQ(E_INVALIDARG, SafeArrayGetElement(a.Get(), nullptr, fine));
}

TEST(SafeArrayTest, ByteVectorKeepsItsLowerBoundAndBytes) {
    vrex::SafeArrayHolder a(SafeArrayCreateVector(VT_UI1, 5, 3));
    ASSERT_NE(nullptr, a.Get());
    EXPECT_TRUE(a.Get()->fFeatures & FADF_FIXEDSIZE);
    {
        vrex::SafeArrayAccess access(a.Get());
        std::memcpy(access.Data(), "\x01\x02\x03", 3);
    }
    vrex::SafeArrayHolder copy;
    ASSERT_EQ(S_OK, SafeArrayCopy(a.Get(), copy.Put()));
    LONG lower = 0, upper = 0;
    SafeArrayGetLBound(copy.Get(), 1, &lower);
    SafeArrayGetUBound(copy.Get(), 1, &upper);
    EXPECT_EQ(5, lower);
    EXPECT_EQ(7, upper);
    VARTYPE vt = 0;
    EXPECT_EQ(S_OK, SafeArrayGetVartype(copy.Get(), &vt));
    EXPECT_EQ(VT_UI1, vt);
    vrex::SafeArrayAccess access(copy.Get());
    EXPECT_NE(a.Get()->pvData, access.Data());
    EXPECT_EQ(0, std::memcmp(access.Data(), "\x01\x02\x03", 3));
}

TEST(SafeArrayTest, ElementTypesSizesAndRefusals) {
    struct Case {
        VARTYPE vt;
        UINT size;
    } cases[] = {{VT_I1, 1},       {VT_UI1, 1},      {VT_I2, 2},      {VT_BOOL, 2},
                 {VT_UI2, 2},      {VT_I4, 4},       {VT_INT, 4},     {VT_R4, 4},
                 {VT_ERROR, 4},    {VT_I8, 8},       {VT_R8, 8},      {VT_DATE, 8},
                 {VT_CY, 8},       {VT_BSTR, 8},     {VT_UNKNOWN, 8}, {VT_DISPATCH, 8},
                 {VT_DECIMAL, 16}, {VT_VARIANT, 24}, {VT_UI8, 8},     {VT_UINT, 4}};
    for (const Case& c : cases) {
        vrex::SafeArrayHolder a(SafeArrayCreateVector(c.vt, 0, 2));
        ASSERT_NE(nullptr, a.Get()) << c.vt;
        EXPECT_EQ(c.size, SafeArrayGetElemsize(a.Get())) << c.vt;
        VARTYPE vt = 0;
        EXPECT_EQ(S_OK, SafeArrayGetVartype(a.Get(), &vt));
        EXPECT_EQ(c.vt, vt);
    }
    for (VARTYPE bad :
         {VARTYPE(VT_EMPTY), VARTYPE(VT_NULL), VARTYPE(VT_ARRAY | VT_I4), VARTYPE(VT_BYREF | VT_I4),
          VARTYPE(VT_VOID), VARTYPE(VT_RECORD), VARTYPE(VT_LPSTR), VARTYPE(0x0FFF)}) {
        SAFEARRAYBOUND bound{1, 0};
        EXPECT_EQ(nullptr, SafeArrayCreate(bad, 1, &bound)) << bad;
        EXPECT_EQ(nullptr, SafeArrayCreateVector(bad, 0, 1)) << bad;
    }
}

TEST(SafeArrayTest, AbsurdShapesAreRefusedBeforeAllocating) {
    SAFEARRAYBOUND huge2d[] = {{0x10000, 0}, {0x10000, 0}};
    SAFEARRAYBOUND wraps[] = {{0x80000000u, 0}, {2, 0}};
    SAFEARRAYBOUND pastMax[] = {{2, INT32_MAX}};
    SAFEARRAYBOUND emptyAtMin[] = {{0, INT32_MIN}};
    EXPECT_EQ(nullptr, SafeArrayCreateVector(VT_VARIANT, 0, 0xFFFFFFFFu));
    EXPECT_EQ(nullptr, SafeArrayCreateVector(VT_UI1, 0, 0x80000000u));
    EXPECT_EQ(nullptr, SafeArrayCreate(VT_I8, 2, huge2d));
    EXPECT_EQ(nullptr, SafeArrayCreate(VT_UI1, 2, wraps));
    EXPECT_EQ(nullptr, SafeArrayCreate(VT_UI1, 1, pastMax));
    EXPECT_EQ(nullptr, SafeArrayCreate(VT_UI1, 1, emptyAtMin));
    EXPECT_EQ(nullptr, SafeArrayCreate(VT_UI1, 0, pastMax));
    EXPECT_EQ(nullptr, SafeArrayCreate(VT_UI1, 1, nullptr));

    // The extremes that still fit.
    vrex::SafeArrayHolder last(SafeArrayCreateVector(VT_UI1, INT32_MAX, 1));
    ASSERT_NE(nullptr, last.Get());
    LONG index = INT32_MAX;
    BYTE b = 0xAB;
    EXPECT_EQ(S_OK, SafeArrayPutElement(last.Get(), &index, &b));
    vrex::SafeArrayHolder empty(SafeArrayCreateVector(VT_BSTR, -3, 0));
    ASSERT_NE(nullptr, empty.Get());
    LONG upper = 0;
    EXPECT_EQ(S_OK, SafeArrayGetUBound(empty.Get(), 1, &upper));
    EXPECT_EQ(-4, upper);
    index = -3;
    BSTR s = nullptr;
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetElement(empty.Get(), &index, &s));
}

TEST(SafeArrayTest, LockedArrayCannotBeDestroyed) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 2);
    ASSERT_NE(nullptr, a);
    void* data = nullptr;
    ASSERT_EQ(S_OK, SafeArrayLock(a));
    ASSERT_EQ(S_OK, SafeArrayAccessData(a, &data));
    EXPECT_EQ(a->pvData, data);
    EXPECT_EQ(2u, a->cLocks);
    EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(a));
    // Elements may still be written while others hold locks.
    LONG index = 1;
    BSTR text = SysAllocString(u"still here");
    EXPECT_EQ(S_OK, SafeArrayPutElement(a, &index, text));
    SysFreeString(text);
    ASSERT_EQ(S_OK, SafeArrayUnaccessData(a));
    EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(a));
    ASSERT_EQ(S_OK, SafeArrayUnlock(a));
    EXPECT_EQ(E_UNEXPECTED, SafeArrayUnlock(a));
    EXPECT_EQ(E_UNEXPECTED, SafeArrayUnaccessData(a));
    EXPECT_EQ(S_OK, SafeArrayDestroy(a));  // frees the string (a leak would show)

    EXPECT_EQ(E_INVALIDARG, SafeArrayLock(nullptr));
    EXPECT_EQ(E_INVALIDARG, SafeArrayAccessData(nullptr, &data));
    EXPECT_EQ(S_OK, SafeArrayDestroy(nullptr));
}

TEST(SafeArrayTest, StringElementsAreCopiedInAndOut) {
    vrex::SafeArrayHolder a(SafeArrayCreateVector(VT_BSTR, 1, 2));
    LONG index = 2;
    BSTR in = SysAllocStringLen(u"a\0b", 3);
    ASSERT_EQ(S_OK, SafeArrayPutElement(a.Get(), &index, in));
    SysFreeString(in);  // the array holds its own copy
    BSTR replacement = SysAllocString(u"second");
    ASSERT_EQ(S_OK, SafeArrayPutElement(a.Get(), &index, replacement));  // frees the first
    SysFreeString(replacement);
    BSTR out = nullptr;
    ASSERT_EQ(S_OK, SafeArrayGetElement(a.Get(), &index, &out));
    EXPECT_EQ(std::u16string(u"second"), std::u16string(out, SysStringLen(out)));
    SysFreeString(out);
    ASSERT_EQ(S_OK, SafeArrayPutElement(a.Get(), &index, nullptr));
    index = 1;
    ASSERT_EQ(S_OK, SafeArrayGetElement(a.Get(), &index, &out));
    EXPECT_EQ(nullptr, out);
}

TEST(SafeArrayTest, InterfaceElementsAreCounted) {
    CountedObject first, second;
    SAFEARRAY* a = SafeArrayCreateVector(VT_DISPATCH, 0, 2);
    LONG index = 0;
    ASSERT_EQ(S_OK, SafeArrayPutElement(a, &index, static_cast<IDispatch*>(&first)));
    EXPECT_EQ(2u, first.Refs());
    ASSERT_EQ(S_OK, SafeArrayPutElement(a, &index, static_cast<IDispatch*>(&second)));
    EXPECT_EQ(1u, first.Refs());
    EXPECT_EQ(2u, second.Refs());
    IDispatch* out = nullptr;
    ASSERT_EQ(S_OK, SafeArrayGetElement(a, &index, &out));
    EXPECT_EQ(static_cast<IDispatch*>(&second), out);
    EXPECT_EQ(3u, second.Refs());
    out->Release();
    index = 1;
    ASSERT_EQ(S_OK, SafeArrayPutElement(a, &index, static_cast<IDispatch*>(&first)));

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(S_OK, SafeArrayCopy(a, &copy));
    EXPECT_EQ(3u, first.Refs());
    EXPECT_EQ(3u, second.Refs());
    ASSERT_EQ(S_OK, SafeArrayDestroy(a));
    ASSERT_EQ(S_OK, SafeArrayDestroy(copy));
    EXPECT_EQ(1u, first.Refs());
    EXPECT_EQ(1u, second.Refs());
}

TEST(SafeArrayTest, VariantElementsAreDeepCopied) {
    vrex::SafeArrayHolder a(SafeArrayCreateVector(VT_VARIANT, 0, 1));
    VARIANT in;
    VariantInit(&in);
    in.vt = VT_BSTR;
    in.bstrVal = SysAllocString(u"value");
    LONG index = 0;
    ASSERT_EQ(S_OK, SafeArrayPutElement(a.Get(), &index, &in));
    VariantClear(&in);
    VARIANT out;
    ASSERT_EQ(S_OK, SafeArrayGetElement(a.Get(), &index, &out));
    ASSERT_EQ(VT_BSTR, out.vt);
    EXPECT_EQ(std::u16string(u"value"), std::u16string(out.bstrVal));
    EXPECT_NE(static_cast<VARIANT*>(a.Get()->pvData)->bstrVal, out.bstrVal);
    VariantClear(&out);
}

TEST(SafeArrayTest, CopyRefusesMissingArguments) {
    SAFEARRAY* out = reinterpret_cast<SAFEARRAY*>(1);
    EXPECT_EQ(E_INVALIDARG, SafeArrayCopy(nullptr, &out));
    EXPECT_EQ(nullptr, out);
    vrex::SafeArrayHolder a(SafeArrayCreateVector(VT_I4, 0, 1));
    EXPECT_EQ(E_INVALIDARG, SafeArrayCopy(a.Get(), nullptr));
    VARTYPE vt = 0;
    EXPECT_EQ(E_INVALIDARG, SafeArrayGetVartype(nullptr, &vt));
}

}  // namespace
