// Automation values: clearing, deep copies of nested values, copies through references, and
// the Variant holder. Leaks and double frees show under the asan preset.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/counted_object.h"
#include "vrex/holders.h"

namespace {

using vrex_test::CountedObject;

std::u16string Text(BSTR s) {
    return {s ? s : u"", SysStringLen(s)};
}

VARIANT MakeBstr(const char16_t* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}

VARIANT MakeI4(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

// A one-dimensional VARIANT array: [ "first", object, [ "inner" ] ] with lower bound 1.
SAFEARRAY* MakeNestedArray(CountedObject* object) {
    SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 1, 3);
    SAFEARRAY* inner = SafeArrayCreateVector(VT_BSTR, 0, 1);
    LONG i = 0;
    BSTR innerText = SysAllocString(u"inner");
    SafeArrayPutElement(inner, &i, innerText);
    SysFreeString(innerText);

    VARIANT items[3];
    items[0] = MakeBstr(u"first");
    VariantInit(&items[1]);
    items[1].vt = VT_DISPATCH;
    items[1].pdispVal = object;  // borrowed: PutElement takes its own reference
    VariantInit(&items[2]);
    items[2].vt = VT_ARRAY | VT_BSTR;
    items[2].parray = inner;
    for (LONG k = 0; k < 3; ++k) {
        LONG index = k + 1;
        EXPECT_EQ(S_OK, SafeArrayPutElement(outer, &index, &items[k]));
    }
    VariantClear(&items[0]);
    SafeArrayDestroy(inner);
    return outer;
}

TEST(VariantClearTest, ReleasesWhatTheValueOwns) {
    CountedObject object;
    VARIANT s = MakeBstr(u"text");
    VARIANT unknown;
    VariantInit(&unknown);
    unknown.vt = VT_UNKNOWN;
    unknown.punkVal = &object;
    object.AddRef();
    VARIANT array;
    VariantInit(&array);
    array.vt = VT_ARRAY | VT_VARIANT;
    array.parray = MakeNestedArray(&object);
    EXPECT_EQ(3u, object.Refs());

    for (VARIANT* v : {&s, &unknown, &array}) {
        EXPECT_EQ(S_OK, VariantClear(v));
        EXPECT_EQ(VT_EMPTY, v->vt);
    }
    EXPECT_EQ(1u, object.Refs());
}

TEST(VariantClearTest, ReferenceLeavesTheReferentAlone) {
    CountedObject object;
    BSTR text = SysAllocString(u"mine");
    IDispatch* disp = &object;
    struct Case {
        VARTYPE vt;
        void* target;
    } cases[] = {{VT_BYREF | VT_BSTR, &text}, {VT_BYREF | VT_DISPATCH, &disp}};
    for (const Case& c : cases) {
        VARIANT v;
        VariantInit(&v);
        v.vt = c.vt;
        v.byref = c.target;
        EXPECT_EQ(S_OK, VariantClear(&v));
        EXPECT_EQ(VT_EMPTY, v.vt);
    }
    EXPECT_EQ(u"mine", Text(text));
    EXPECT_EQ(1u, object.Refs());
    SysFreeString(text);
}

TEST(VariantClearTest, RefusesBadTypesAndLockedArrays) {
    for (VARTYPE bad : {VARTYPE(15), VARTYPE(VT_VOID), VARTYPE(VT_RECORD), VARTYPE(0x0FFF),
                        VARTYPE(VT_BYREF | VT_EMPTY), VARTYPE(VT_ARRAY | VT_NULL),
                        VARTYPE(VT_VARIANT), VARTYPE(VT_RESERVED | VT_I4)}) {
        VARIANT v = MakeI4(7);
        v.vt = bad;
        EXPECT_EQ(DISP_E_BADVARTYPE, VariantClear(&v)) << bad;
        EXPECT_EQ(bad, v.vt);
    }
    EXPECT_EQ(E_INVALIDARG, VariantClear(nullptr));

    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = SafeArrayCreateVector(VT_UI1, 0, 4);
    ASSERT_EQ(S_OK, SafeArrayLock(v.parray));
    EXPECT_EQ(DISP_E_ARRAYISLOCKED, VariantClear(&v));
    EXPECT_EQ(VT_ARRAY | VT_UI1, v.vt);
    ASSERT_EQ(S_OK, SafeArrayUnlock(v.parray));
    EXPECT_EQ(S_OK, VariantClear(&v));
}

TEST(VariantCopyTest, NestedArraysAreDuplicatedAndInterfacesReferenced) {
    CountedObject object;
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_ARRAY | VT_VARIANT;
    source.parray = MakeNestedArray(&object);
    EXPECT_EQ(2u, object.Refs());

    VARIANT copy = MakeBstr(u"replaced");  // cleared by the copy (a leak would show)
    ASSERT_EQ(S_OK, VariantCopy(&copy, &source));
    EXPECT_EQ(3u, object.Refs());
    ASSERT_NE(source.parray, copy.parray);
    ASSERT_EQ(S_OK, VariantClear(&source));
    EXPECT_EQ(2u, object.Refs());

    // The copy stands on its own after the original is gone.
    LONG lower = 0;
    ASSERT_EQ(S_OK, SafeArrayGetLBound(copy.parray, 1, &lower));
    EXPECT_EQ(1, lower);
    VARIANT* items = nullptr;
    ASSERT_EQ(S_OK, SafeArrayAccessData(copy.parray, reinterpret_cast<void**>(&items)));
    EXPECT_EQ(VT_BSTR, items[0].vt);
    EXPECT_EQ(u"first", Text(items[0].bstrVal));
    EXPECT_EQ(VT_DISPATCH, items[1].vt);
    EXPECT_EQ(static_cast<IDispatch*>(&object), items[1].pdispVal);
    ASSERT_EQ(VT_ARRAY | VT_BSTR, items[2].vt);
    LONG zero = 0;
    BSTR inner = nullptr;
    ASSERT_EQ(S_OK, SafeArrayGetElement(items[2].parray, &zero, &inner));
    EXPECT_EQ(u"inner", Text(inner));
    SysFreeString(inner);
    ASSERT_EQ(S_OK, SafeArrayUnaccessData(copy.parray));

    ASSERT_EQ(S_OK, VariantClear(&copy));
    EXPECT_EQ(1u, object.Refs());
}

TEST(VariantCopyTest, StringCopyKeepsEmbeddedZerosAndOddLength) {
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_BSTR;
    source.bstrVal = SysAllocStringByteLen("a\0bcd", 5);
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(S_OK, VariantCopy(&copy, &source));
    ASSERT_NE(source.bstrVal, copy.bstrVal);
    EXPECT_EQ(5u, SysStringByteLen(copy.bstrVal));
    EXPECT_EQ(0, std::memcmp(copy.bstrVal, "a\0bcd", 5));
    VariantClear(&source);
    VariantClear(&copy);
}

TEST(VariantCopyTest, ReferencesAreCopiedAsReferences) {
    CountedObject object;
    IDispatch* disp = &object;
    BSTR text = SysAllocString(u"shared");
    struct Case {
        VARTYPE vt;
        void* target;
    } cases[] = {{VT_BYREF | VT_BSTR, &text}, {VT_BYREF | VT_DISPATCH, &disp}};
    for (const Case& c : cases) {
        VARIANT source;
        VariantInit(&source);
        source.vt = c.vt;
        source.byref = c.target;
        VARIANT copy;
        VariantInit(&copy);
        ASSERT_EQ(S_OK, VariantCopy(&copy, &source));
        EXPECT_EQ(c.vt, copy.vt);
        EXPECT_EQ(c.target, copy.byref);
    }
    EXPECT_EQ(1u, object.Refs());
    SysFreeString(text);
}

TEST(VariantCopyTest, FailureLeavesTheDestinationAsItWas) {
    // An array whose second element carries a type that cannot be copied.
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_ARRAY | VT_VARIANT;
    source.parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    VARIANT* items = static_cast<VARIANT*>(source.parray->pvData);
    items[0] = MakeBstr(u"fine");
    items[1].vt = 0x7FF;

    VARIANT destination = MakeBstr(u"kept");
    EXPECT_EQ(DISP_E_BADVARTYPE, VariantCopy(&destination, &source));
    EXPECT_EQ(VT_BSTR, destination.vt);
    EXPECT_EQ(u"kept", Text(destination.bstrVal));

    VARIANT badSource = MakeI4(1);
    badSource.vt = 0x7FF;
    EXPECT_EQ(DISP_E_BADVARTYPE, VariantCopy(&destination, &badSource));
    EXPECT_EQ(u"kept", Text(destination.bstrVal));
    EXPECT_EQ(E_INVALIDARG, VariantCopy(nullptr, &destination));
    EXPECT_EQ(E_INVALIDARG, VariantCopy(&destination, nullptr));

    items[1].vt = VT_EMPTY;
    VariantClear(&source);
    VariantClear(&destination);
}

TEST(VariantCopyTest, CopyOntoItselfChangesNothing) {
    VARIANT v = MakeBstr(u"self");
    BSTR before = v.bstrVal;
    EXPECT_EQ(S_OK, VariantCopy(&v, &v));
    EXPECT_EQ(before, v.bstrVal);
    EXPECT_EQ(u"self", Text(v.bstrVal));
    VariantClear(&v);
}

TEST(VariantCopyIndTest, ReadsThroughEachKindOfReference) {
    CountedObject object;
    SHORT i2 = -12;
    DOUBLE r8 = 2.5;
    BSTR text = SysAllocString(u"deref");
    IDispatch* disp = &object;
    SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 3, 2);
    DECIMAL dec{};
    dec.scale = 2;
    dec.Lo64 = 12345;
    LONG inner = 77;
    VARIANT innerRef;
    VariantInit(&innerRef);
    innerRef.vt = VT_BYREF | VT_I4;
    innerRef.plVal = &inner;
    VARIANT innerValue = MakeI4(5);

    struct Case {
        const char* name;
        VARTYPE vt;
        void* target;
        VARTYPE expected;
    } cases[] = {
        {"short", VT_BYREF | VT_I2, &i2, VT_I2},
        {"double", VT_BYREF | VT_R8, &r8, VT_R8},
        {"string", VT_BYREF | VT_BSTR, &text, VT_BSTR},
        {"object", VT_BYREF | VT_DISPATCH, &disp, VT_DISPATCH},
        {"array", VT_BYREF | VT_ARRAY | VT_UI1, &bytes, VT_ARRAY | VT_UI1},
        {"decimal", VT_BYREF | VT_DECIMAL, &dec, VT_DECIMAL},
        {"variant", VT_BYREF | VT_VARIANT, &innerValue, VT_I4},
        {"variant holding a reference", VT_BYREF | VT_VARIANT, &innerRef, VT_I4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VARIANT source;
        VariantInit(&source);
        source.vt = c.vt;
        source.byref = c.target;
        VARIANT copy;
        VariantInit(&copy);
        ASSERT_EQ(S_OK, VariantCopyInd(&copy, &source));
        ASSERT_EQ(c.expected, copy.vt);
        switch (c.expected) {
            case VT_I2:
                EXPECT_EQ(-12, copy.iVal);
                break;
            case VT_R8:
                EXPECT_EQ(2.5, copy.dblVal);
                break;
            case VT_BSTR:
                EXPECT_NE(text, copy.bstrVal);
                EXPECT_EQ(u"deref", Text(copy.bstrVal));
                break;
            case VT_DISPATCH:
                EXPECT_EQ(2u, object.Refs());
                break;
            case VT_ARRAY | VT_UI1: {
                EXPECT_NE(bytes, copy.parray);
                LONG lower = 0;
                SafeArrayGetLBound(copy.parray, 1, &lower);
                EXPECT_EQ(3, lower);
                break;
            }
            case VT_DECIMAL:
                EXPECT_EQ(2, copy.decVal.scale);
                EXPECT_EQ(12345u, copy.decVal.Lo64);
                break;
            case VT_I4:
                EXPECT_EQ(c.target == &innerRef ? 77 : 5, copy.lVal);
                break;
        }
        EXPECT_EQ(S_OK, VariantClear(&copy));
    }
    EXPECT_EQ(1u, object.Refs());
    SysFreeString(text);
    SafeArrayDestroy(bytes);
}

TEST(VariantCopyIndTest, RefusesNullAndDoublyNestedReferences) {
    VARIANT deepest = MakeI4(1);
    VARIANT middle;
    VariantInit(&middle);
    middle.vt = VT_BYREF | VT_VARIANT;
    middle.pvarVal = &deepest;
    VARIANT outer;
    VariantInit(&outer);
    outer.vt = VT_BYREF | VT_VARIANT;
    outer.pvarVal = &middle;
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(E_INVALIDARG, VariantCopyInd(&out, &outer));
    outer.vt = VT_BYREF | VT_I4;
    outer.plVal = nullptr;
    EXPECT_EQ(E_INVALIDARG, VariantCopyInd(&out, &outer));
    EXPECT_EQ(VT_EMPTY, out.vt);
}

TEST(VariantCopyIndTest, InPlaceReplacesTheReferenceWithTheValue) {
    BSTR text = SysAllocString(u"owner keeps this");
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BYREF | VT_BSTR;
    v.pbstrVal = &text;
    ASSERT_EQ(S_OK, VariantCopyInd(&v, &v));
    ASSERT_EQ(VT_BSTR, v.vt);
    EXPECT_NE(text, v.bstrVal);
    EXPECT_EQ(u"owner keeps this", Text(v.bstrVal));
    VariantClear(&v);
    SysFreeString(text);
}

TEST(VariantHolderTest, CopyAdoptAndDetachOwnExactlyOnce) {
    CountedObject object;
    {
        VARIANT raw;
        VariantInit(&raw);
        raw.vt = VT_UNKNOWN;
        raw.punkVal = &object;
        object.AddRef();
        vrex::Variant held = vrex::Variant::Adopt(raw);
        EXPECT_EQ(VT_EMPTY, raw.vt);
        vrex::Variant copy(held);
        EXPECT_EQ(3u, object.Refs());
        vrex::Variant moved(std::move(copy));
        EXPECT_EQ(VT_EMPTY, copy.Type());
        VARIANT out;
        moved.Detach(&out);
        EXPECT_EQ(VT_EMPTY, moved.Type());
        VariantClear(&out);
        EXPECT_EQ(2u, object.Refs());
    }
    EXPECT_EQ(1u, object.Refs());
}

}  // namespace
