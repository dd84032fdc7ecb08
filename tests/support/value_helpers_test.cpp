// NormalizeVariant (references resolved, the narrow and floating number types widened) and the
// conversions between lists of texts and safe arrays of automation strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/value_helpers.h"
#include "vrex/holders.h"

namespace {

using vrex::Variant;

// The type tag is set before `fill` runs, so the callback only has to write the matching union
// member. `fill` is a plain function pointer, so a lambda passed here cannot capture anything.
Variant Make(VARTYPE type, void (*fill)(VARIANT&)) {
    Variant v;
    v->vt = type;
    fill(*v.Get());
    return v;
}

// One conversion case. `type` and `number` count only when `status` is S_OK, and `number` only for
// VT_I4 and VT_I2 results.
struct Row {
    const char* what;
    Variant source;
    HRESULT status;
    VARTYPE type;
    LONG number;  // lVal or iVal of the result
};

// The rows pin down rounding and range. 2.6 must give 3 and -1.5 must give -2, which rules out
// truncation. The byte 200 must stay 200 in a signed 16-bit result, while 65535 exceeds the VT_I2
// limit of 32767 and 0xFFFFFFFF exceeds the VT_I4 limit, so both report DISP_E_OVERFLOW.
TEST(NormalizeVariantTest, NumberTypesBecomeI4OrI2AndOthersStay) {
    Row rows[] = {
        {"R8", Make(VT_R8, [](VARIANT& v) { v.dblVal = 2.6; }), S_OK, VT_I4, 3},
        {"R4", Make(VT_R4, [](VARIANT& v) { v.fltVal = -1.5f; }), S_OK, VT_I4, -2},
        {"UI4", Make(VT_UI4, [](VARIANT& v) { v.ulVal = 7; }), S_OK, VT_I4, 7},
        {"UI4 too big", Make(VT_UI4, [](VARIANT& v) { v.ulVal = 0xFFFFFFFFu; }), DISP_E_OVERFLOW, 0,
         0},
        {"INT", Make(VT_INT, [](VARIANT& v) { v.intVal = -9; }), S_OK, VT_I4, -9},
        {"UINT", Make(VT_UINT, [](VARIANT& v) { v.uintVal = 9; }), S_OK, VT_I4, 9},
        {"I1", Make(VT_I1, [](VARIANT& v) { v.cVal = -5; }), S_OK, VT_I2, -5},
        {"UI1", Make(VT_UI1, [](VARIANT& v) { v.bVal = 200; }), S_OK, VT_I2, 200},
        {"UI2 too big", Make(VT_UI2, [](VARIANT& v) { v.uiVal = 65535; }), DISP_E_OVERFLOW, 0, 0},
        {"I2 stays", Make(VT_I2, [](VARIANT& v) { v.iVal = 12; }), S_OK, VT_I2, 12},
        {"I4 stays", Make(VT_I4, [](VARIANT& v) { v.lVal = 1 << 20; }), S_OK, VT_I4, 1 << 20},
        {"BOOL stays", Make(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }), S_OK, VT_BOOL,
         0},
        {"EMPTY stays", Variant(), S_OK, VT_EMPTY, 0},
    };
    for (Row& row : rows) {
        Variant out;
        // The output starts with a plausible but wrong value, so a call that returned S_OK without
        // writing would be caught by its type or by 12345.
        out->vt = VT_I4;
        out->lVal = 12345;
        EXPECT_EQ(row.status, vrexlog::NormalizeVariant(row.source.Get(), out.Get())) << row.what;
        // After an overflow only the status is checked; what `out` then holds is left open.
        if (row.status != S_OK) continue;
        EXPECT_EQ(row.type, out.Type()) << row.what;
        if (row.type == VT_I4) {
            EXPECT_EQ(row.number, out->lVal) << row.what;
        } else if (row.type == VT_I2) {
            EXPECT_EQ(row.number, out->iVal) << row.what;
        } else if (row.type == VT_BOOL) {
            EXPECT_EQ(VARIANT_TRUE, out->boolVal) << row.what;
        }
    }
}

// `out` is reused by all the calls, so each success also has to replace the previous result,
// whatever its type.
TEST(NormalizeVariantTest, ReferencesAreResolvedThenWidened) {
    double real = 41.7;
    Variant byRefReal;
    byRefReal->vt = VT_BYREF | VT_R8;
    byRefReal->pdblVal = &real;
    Variant out;
    ASSERT_EQ(S_OK, vrexlog::NormalizeVariant(byRefReal.Get(), out.Get()));
    EXPECT_EQ(VT_I4, out.Type());
    // 41.7 rounds up to 42; truncation would give 41.
    EXPECT_EQ(42, out->lVal);

    Variant inner;
    inner->vt = VT_UI1;
    inner->bVal = 9;
    Variant byRefVariant;
    // Two steps are needed here: the reference leads to a VT_UI1 value, and that value is then
    // widened to VT_I2.
    byRefVariant->vt = VT_BYREF | VT_VARIANT;
    byRefVariant->pvarVal = inner.Get();
    ASSERT_EQ(S_OK, vrexlog::NormalizeVariant(byRefVariant.Get(), out.Get()));
    EXPECT_EQ(VT_I2, out.Type());
    EXPECT_EQ(9, out->iVal);
    EXPECT_EQ(VT_UI1, inner.Type());  // the referenced value is left alone

    // A text through a reference is copied, not shared.
    vrex::BStr text(u"words");
    // A VT_BYREF | VT_BSTR value holds the address of a BSTR variable, so the pointer needs a
    // named local that lives through the call. `text` keeps ownership of the string.
    BSTR raw = text.Get();
    Variant byRefText;
    byRefText->vt = VT_BYREF | VT_BSTR;
    byRefText->pbstrVal = &raw;
    ASSERT_EQ(S_OK, vrexlog::NormalizeVariant(byRefText.Get(), out.Get()));
    EXPECT_EQ(VT_BSTR, out.Type());
    EXPECT_NE(raw, out->bstrVal);
    EXPECT_EQ(std::u16string_view(u"words"), std::u16string_view(out->bstrVal));

    // A null pointer inside a reference is a bad argument, E_INVALIDARG, unlike a null argument
    // itself, which gives E_POINTER.
    Variant dangling;
    dangling->vt = VT_BYREF | VT_VARIANT;
    dangling->pvarVal = nullptr;
    EXPECT_EQ(E_INVALIDARG, vrexlog::NormalizeVariant(dangling.Get(), out.Get()));
}

TEST(NormalizeVariantTest, TextsAreCopiedDeepAndNullArgumentsRefused) {
    Variant text;
    text->vt = VT_BSTR;
    text->bstrVal = SysAllocString(u"abc");
    Variant out;
    ASSERT_EQ(S_OK, vrexlog::NormalizeVariant(text.Get(), out.Get()));
    EXPECT_EQ(VT_BSTR, out.Type());
    // Different pointers show that source and result each own a string, so releasing one cannot
    // invalidate the other.
    EXPECT_NE(text->bstrVal, out->bstrVal);

    EXPECT_EQ(E_POINTER, vrexlog::NormalizeVariant(nullptr, out.Get()));
    EXPECT_EQ(E_POINTER, vrexlog::NormalizeVariant(text.Get(), nullptr));
    // The refused calls must not disturb the earlier result; its type is still VT_BSTR.
    EXPECT_EQ(VT_BSTR, out.Type());
}

// Source and destination are the same VARIANT, and `dblVal` and `lVal` share storage in its union.
// The double therefore has to be read before the result is written over it: 7.4 becomes 7.
TEST(NormalizeVariantTest, InPlaceOnOneValue) {
    Variant value;
    value->vt = VT_R8;
    value->dblVal = 7.4;
    ASSERT_EQ(S_OK, vrexlog::NormalizeVariant(value.Get(), value.Get()));
    EXPECT_EQ(VT_I4, value.Type());
    EXPECT_EQ(7, value->lVal);
}

// `index` counts in the array's own bounds, so the first element of an array with lower bound 5 is
// 5. SafeArrayGetElement hands out a copy of the string, which is freed here. A null BSTR has
// length 0 and comes back as an empty text, so callers cannot tell the two apart.
std::u16string Element(SAFEARRAY* array, LONG index) {
    BSTR text = nullptr;
    EXPECT_EQ(S_OK, SafeArrayGetElement(array, &index, &text));
    std::u16string copy(text ? text : u"", SysStringLen(text));
    SysFreeString(text);
    return copy;
}

// An empty text keeps its slot in this direction, so three texts give bounds 0 to 2. The byte E9
// must arrive as U+00E9.
TEST(StringListTest, ListToArrayKeepsOrderAndConvertsFromTheCodePage) {
    vrex::SafeArrayHolder array;
    ASSERT_EQ(S_OK, vrexlog::StringListToSafeArray(array.Put(), {"one", "", "caf\xE9"}));
    ASSERT_NE(nullptr, array.Get());
    EXPECT_EQ(1u, SafeArrayGetDim(array.Get()));
    LONG lower = -1;
    LONG upper = -1;
    ASSERT_EQ(S_OK, SafeArrayGetLBound(array.Get(), 1, &lower));
    ASSERT_EQ(S_OK, SafeArrayGetUBound(array.Get(), 1, &upper));
    EXPECT_EQ(0, lower);
    EXPECT_EQ(2, upper);
    VARTYPE type = VT_EMPTY;
    ASSERT_EQ(S_OK, SafeArrayGetVartype(array.Get(), &type));
    EXPECT_EQ(VT_BSTR, type);
    EXPECT_EQ(u"one", Element(array.Get(), 0));
    EXPECT_EQ(u"", Element(array.Get(), 1));
    EXPECT_EQ(u"caf\u00E9", Element(array.Get(), 2));

    // The pointer starts as a non-null marker that is not dereferenced here, so the test proves
    // that an empty list stores null, not a zero-length array, and still returns S_OK.
    SAFEARRAY* none = reinterpret_cast<SAFEARRAY*>(1);
    EXPECT_EQ(S_OK, vrexlog::StringListToSafeArray(&none, {}));
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(E_POINTER, vrexlog::StringListToSafeArray(nullptr, {"x"}));
}

// Four elements at indexes 5 to 8 yield two texts, because the null and the empty one are dropped.
// The euro sign U+20AC becomes the single byte 80, and the stale entry must vanish.
TEST(StringListTest, ArrayToListSkipsEmptyStringsAndLeavesTheArrayAlone) {
    SAFEARRAYBOUND bound{4, 5};  // lower bound 5: elements are still taken from the first
    vrex::SafeArrayHolder array(SafeArrayCreate(VT_BSTR, 1, &bound));
    ASSERT_NE(nullptr, array.Get());
    const char16_t* texts[] = {u"first", nullptr, u"", u"\u20AC last"};
    for (LONG i = 0; i < 4; ++i) {
        LONG index = 5 + i;
        vrex::BStr text = texts[i] ? vrex::BStr(texts[i]) : vrex::BStr();
        // SafeArrayPutElement stores its own copy of the string, so `text` may end with each pass
        // of the loop.
        ASSERT_EQ(S_OK, SafeArrayPutElement(array.Get(), &index, text.Get()));
    }
    std::vector<std::string> list = {"stale"};
    ASSERT_EQ(S_OK, vrexlog::SafeArrayToStringList(list, array.Get()));
    EXPECT_EQ((std::vector<std::string>{"first", "\x80 last"}), list);
    EXPECT_EQ(u"first", Element(array.Get(), 5));
    ASSERT_EQ(S_OK, SafeArrayLock(array.Get()));  // not left locked
    ASSERT_EQ(S_OK, SafeArrayUnlock(array.Get()));

    // And back again.
    vrex::SafeArrayHolder copy;
    // The round trip is exact only because `list` holds no empty texts; those would be dropped on
    // the way back.
    ASSERT_EQ(S_OK, vrexlog::StringListToSafeArray(copy.Put(), list));
    std::vector<std::string> again;
    ASSERT_EQ(S_OK, vrexlog::SafeArrayToStringList(again, copy.Get()));
    EXPECT_EQ(list, again);
}

// A null array leaves the list untouched, whereas a two-dimensional array is refused with the list
// already emptied.
TEST(StringListTest, ArraysOfOtherShapesOrTypesAreRefused) {
    std::vector<std::string> list = {"stale"};
    EXPECT_EQ(E_POINTER, vrexlog::SafeArrayToStringList(list, nullptr));
    EXPECT_EQ((std::vector<std::string>{"stale"}), list);

    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    vrex::SafeArrayHolder square(SafeArrayCreate(VT_BSTR, 2, bounds));
    EXPECT_EQ(E_INVALIDARG, vrexlog::SafeArrayToStringList(list, square.Get()));
    EXPECT_TRUE(list.empty());

    vrex::SafeArrayHolder numbers(SafeArrayCreateVector(VT_I4, 0, 3));
    EXPECT_EQ(E_INVALIDARG, vrexlog::SafeArrayToStringList(list, numbers.Get()));
    vrex::SafeArrayHolder empty(SafeArrayCreateVector(VT_BSTR, 0, 0));
    // The list is filled again because the earlier calls emptied it. A zero-length array is valid
    // input, so it gives S_OK and must clear the old entry.
    list = {"stale"};
    EXPECT_EQ(S_OK, vrexlog::SafeArrayToStringList(list, empty.Get()));
    EXPECT_TRUE(list.empty());
}

}  // namespace
