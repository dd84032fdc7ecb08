// VariantChangeType: conversions between strings, numbers, booleans, dates and objects, with the
// platform's rounding, overflow and type-mismatch rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/counted_object.h"
#include "vrex/holders.h"

namespace {

using vrex::Variant;
using vrex_test::CountedObject;

template <class Setter>
Variant Make(VARTYPE vt, Setter set) {
    Variant v;
    v->vt = vt;
    set(*v.Get());
    return v;
}
Variant Empty() {
    return Variant();
}
Variant Null() {
    return Make(VT_NULL, [](VARIANT&) {});
}
Variant Str(const char16_t* s) {
    return Make(VT_BSTR, [s](VARIANT& v) { v.bstrVal = SysAllocString(s); });
}
Variant I1(signed char x) {
    return Make(VT_I1, [x](VARIANT& v) { v.cVal = static_cast<CHAR>(x); });
}
Variant I2(SHORT x) {
    return Make(VT_I2, [x](VARIANT& v) { v.iVal = x; });
}
Variant I4(LONG x) {
    return Make(VT_I4, [x](VARIANT& v) { v.lVal = x; });
}
Variant I8(LONGLONG x) {
    return Make(VT_I8, [x](VARIANT& v) { v.llVal = x; });
}
Variant UI1(BYTE x) {
    return Make(VT_UI1, [x](VARIANT& v) { v.bVal = x; });
}
Variant UI2(USHORT x) {
    return Make(VT_UI2, [x](VARIANT& v) { v.uiVal = x; });
}
Variant UI4(ULONG x) {
    return Make(VT_UI4, [x](VARIANT& v) { v.ulVal = x; });
}
Variant UI8(ULONGLONG x) {
    return Make(VT_UI8, [x](VARIANT& v) { v.ullVal = x; });
}
Variant Int(INT x) {
    return Make(VT_INT, [x](VARIANT& v) { v.intVal = x; });
}
Variant UInt(UINT x) {
    return Make(VT_UINT, [x](VARIANT& v) { v.uintVal = x; });
}
Variant R4(float x) {
    return Make(VT_R4, [x](VARIANT& v) { v.fltVal = x; });
}
Variant R8(double x) {
    return Make(VT_R8, [x](VARIANT& v) { v.dblVal = x; });
}
Variant Date(double x) {
    return Make(VT_DATE, [x](VARIANT& v) { v.date = x; });
}
Variant Bool(bool x) {
    return Make(VT_BOOL, [x](VARIANT& v) { v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE; });
}
Variant Cy(LONGLONG tenThousandths) {
    return Make(VT_CY, [tenThousandths](VARIANT& v) { v.cyVal.int64 = tenThousandths; });
}
Variant Error(SCODE x) {
    return Make(VT_ERROR, [x](VARIANT& v) { v.scode = x; });
}
Variant Ui1Array() {
    return Make(VT_ARRAY | VT_UI1,
                [](VARIANT& v) { v.parray = SafeArrayCreateVector(VT_UI1, 0, 2); });
}

std::string Describe(const VARIANT& v) {
    std::string s = "vt=" + std::to_string(v.vt) + " ";
    switch (v.vt) {
        case VT_BSTR: {
            std::u16string t(v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal));
            return s + "\"" + std::string(t.begin(), t.end()) + "\"";
        }
        case VT_R4:
            return s + std::to_string(v.fltVal);
        case VT_R8:
        case VT_DATE:
            return s + std::to_string(v.dblVal);
        default:
            return s + std::to_string(v.llVal);
    }
}

bool Same(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt) return false;
    switch (a.vt) {
        case VT_EMPTY:
        case VT_NULL:
            return true;
        case VT_BSTR:
            return SysStringLen(a.bstrVal) == SysStringLen(b.bstrVal) &&
                   std::u16string_view(a.bstrVal ? a.bstrVal : u"", SysStringLen(a.bstrVal)) ==
                       std::u16string_view(b.bstrVal ? b.bstrVal : u"", SysStringLen(b.bstrVal));
        case VT_I1:
        case VT_UI1:
            return a.bVal == b.bVal;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return a.uiVal == b.uiVal;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_ERROR:
            return a.ulVal == b.ulVal;
        case VT_R4:
            return a.fltVal == b.fltVal;
        case VT_R8:
        case VT_DATE:
            return a.dblVal == b.dblVal;
        default:
            return a.ullVal == b.ullVal;
    }
}

struct Row {
    const char* name;
    Variant source;
    VARTYPE target;
    HRESULT hr;
    Variant expected;  // compared on success
    USHORT flags = 0;
};

void RunTable(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Variant out = Str(u"previous");  // a failure must leave it, a success must free it
        HRESULT hr = VariantChangeType(out.Get(), row.source.Get(), row.flags, row.target);
        EXPECT_EQ(row.hr, hr) << std::hex << hr;
        if (SUCCEEDED(row.hr)) {
            EXPECT_TRUE(Same(*row.expected.Get(), *out.Get()))
                << "expected " << Describe(*row.expected.Get()) << ", got " << Describe(*out.Get());
        } else {
            EXPECT_TRUE(Same(*Str(u"previous").Get(), *out.Get())) << Describe(*out.Get());
        }
    }
}

constexpr HRESULT OK = S_OK;
constexpr HRESULT MISMATCH = DISP_E_TYPEMISMATCH;
constexpr HRESULT OVERFLOW = DISP_E_OVERFLOW;
constexpr HRESULT BADTYPE = DISP_E_BADVARTYPE;

TEST(ChangeTypeTest, StringsToNumbers) {
    RunTable({
        {"plain", Str(u"3"), VT_I4, OK, I4(3)},
        {"blanks around", Str(u" 12 \t"), VT_I4, OK, I4(12)},
        {"letters", Str(u"abc"), VT_I4, MISMATCH, {}},
        {"trailing letters", Str(u"12abc"), VT_I4, MISMATCH, {}},
        {"empty", Str(u""), VT_I4, MISMATCH, {}},
        {"blanks only", Str(u"   "), VT_R8, MISMATCH, {}},
        {"lone sign", Str(u"-"), VT_I4, MISMATCH, {}},
        {"thousands", Str(u"1,234,567"), VT_I4, OK, I4(1234567)},
        {"dollar", Str(u"$5"), VT_I4, OK, I4(5)},
        {"parentheses", Str(u"(5)"), VT_I4, OK, I4(-5)},
        {"unclosed parenthesis", Str(u"(5"), VT_I4, MISMATCH, {}},
        {"trailing minus", Str(u"5-"), VT_I4, OK, I4(-5)},
        {"two signs", Str(u"-5-"), VT_I4, MISMATCH, {}},
        {"half rounds to even down", Str(u"2.5"), VT_I4, OK, I4(2)},
        {"half rounds to even up", Str(u"3.5"), VT_I4, OK, I4(4)},
        {"negative half", Str(u"-2.5"), VT_I4, OK, I4(-2)},
        {"exponent", Str(u"1e3"), VT_I4, OK, I4(1000)},
        {"negative exponent", Str(u"25E-1"), VT_R8, OK, R8(2.5)},
        {"hexadecimal", Str(u"&H1F"), VT_I4, OK, I4(31)},
        {"octal", Str(u"&o17"), VT_I2, OK, I2(15)},
        {"short overflow", Str(u"40000"), VT_I2, OVERFLOW, {}},
        {"largest long long", Str(u"9223372036854775807"), VT_I8, OK,
         I8(std::numeric_limits<LONGLONG>::max())},
        {"smallest long long", Str(u"-9223372036854775808"), VT_I8, OK,
         I8(std::numeric_limits<LONGLONG>::min())},
        {"past long long", Str(u"9223372036854775808"), VT_I8, OVERFLOW, {}},
        {"fits unsigned", Str(u"9223372036854775808"), VT_UI8, OK, UI8(9223372036854775808ull)},
        {"negative unsigned", Str(u"-1"), VT_UI4, OVERFLOW, {}},
        {"far too large", Str(u"1e400"), VT_R8, OVERFLOW, {}},
        {"underflows to zero", Str(u"1e-400"), VT_R8, OK, R8(0)},
        {"decimal", Str(u"0.1"), VT_R8, OK, R8(0.1)},
        {"single", Str(u"1.5"), VT_R4, OK, R4(1.5f)},
        {"currency", Str(u"1.5"), VT_CY, OK, Cy(15000)},
        {"point only", Str(u"."), VT_R8, MISMATCH, {}},
        {"leading point", Str(u".5"), VT_R8, OK, R8(0.5)},
    });
}

TEST(ChangeTypeTest, StringsToBooleans) {
    RunTable({
        {"True", Str(u"True"), VT_BOOL, OK, Bool(true)},
        {"false, any case, blanks", Str(u"  fALSE "), VT_BOOL, OK, Bool(false)},
        {"zero", Str(u"0"), VT_BOOL, OK, Bool(false)},
        {"nonzero", Str(u"2"), VT_BOOL, OK, Bool(true)},
        {"fraction", Str(u"0.1"), VT_BOOL, OK, Bool(true)},
        {"other word", Str(u"yes"), VT_BOOL, MISMATCH, {}},
        {"word to a number", Str(u"True"), VT_I4, MISMATCH, {}},
    });
}

TEST(ChangeTypeTest, NumbersBetweenTypes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    RunTable({
        {"short overflow", I4(40000), VT_I2, OVERFLOW, {}},
        {"short lowest", I4(-32768), VT_I2, OK, I2(-32768)},
        {"short past lowest", I4(-32769), VT_I2, OVERFLOW, {}},
        {"2.5 to even", R8(2.5), VT_I4, OK, I4(2)},
        {"3.5 to even", R8(3.5), VT_I4, OK, I4(4)},
        {"0.5 to even", R8(0.5), VT_I4, OK, I4(0)},
        {"-3.5 to even", R8(-3.5), VT_I4, OK, I4(-4)},
        {"just below half", R8(2.4999999), VT_I4, OK, I4(2)},
        {"just above half", R8(2.5000001), VT_I4, OK, I4(3)},
        {"long top rounds down", R8(2147483647.4), VT_I4, OK, I4(2147483647)},
        {"long top rounds past", R8(2147483647.5), VT_I4, OVERFLOW, {}},
        {"long bottom to even", R8(-2147483648.5), VT_I4, OK, I4(-2147483647 - 1)},
        {"not a number", R8(nan), VT_I4, OVERFLOW, {}},
        {"small negative rounds to 0", R8(-0.4), VT_UI1, OK, UI1(0)},
        {"negative to unsigned", R8(-0.6), VT_UI1, OVERFLOW, {}},
        {"double too big for single", R8(1e300), VT_R4, OVERFLOW, {}},
        {"double to long long", R8(1e10), VT_I8, OK, I8(10000000000LL)},
        {"past long long", R8(9.3e18), VT_I8, OVERFLOW, {}},
        {"fits unsigned long long", R8(9.3e18), VT_UI8, OK, UI8(9300000000000000000ull)},
        {"past unsigned long long", R8(1.9e19), VT_UI8, OVERFLOW, {}},
        {"true is -1", Bool(true), VT_I4, OK, I4(-1)},
        {"true to unsigned", Bool(true), VT_UI1, OVERFLOW, {}},
        {"false to unsigned", Bool(false), VT_UI4, OK, UI4(0)},
        {"nonzero is true", I4(5), VT_BOOL, OK, Bool(true)},
        {"zero is false", I4(0), VT_BOOL, OK, Bool(false)},
        {"fraction is true", R8(0.1), VT_BOOL, OK, Bool(true)},
        {"unsigned top to long", UI4(0xFFFFFFFFu), VT_I4, OVERFLOW, {}},
        {"unsigned top to long long", UI4(0xFFFFFFFFu), VT_I8, OK, I8(4294967295LL)},
        {"negative char to unsigned", I1(-5), VT_UI2, OVERFLOW, {}},
        {"char to long long", I1(-5), VT_I8, OK, I8(-5)},
        {"int", Int(-7), VT_UINT, OVERFLOW, {}},
        {"uint", UInt(7), VT_INT, OK, Int(7)},
        {"unsigned short", UI2(65535), VT_I2, OVERFLOW, {}},
        {"float to double", R4(0.5f), VT_R8, OK, R8(0.5)},
        {"currency half to even", Cy(25000), VT_I4, OK, I4(2)},
        {"currency 3.5", Cy(35000), VT_I4, OK, I4(4)},
        {"currency -2.5", Cy(-25000), VT_I4, OK, I4(-2)},
        {"currency to double", Cy(12345), VT_R8, OK, R8(1.2345)},
        {"long to currency", I4(7), VT_CY, OK, Cy(70000)},
        {"currency overflow", R8(1e15), VT_CY, OVERFLOW, {}},
        {"long to date", I4(36925), VT_DATE, OK, Date(36925)},
        {"date past 9999", R8(3e6), VT_DATE, OVERFLOW, {}},
        {"date before 100", R8(-700000), VT_DATE, OVERFLOW, {}},
        {"date to double", Date(36925.5), VT_R8, OK, R8(36925.5)},
        {"date to long, to even", Date(36925.5), VT_I4, OK, I4(36926)},
    });
}

TEST(ChangeTypeTest, EmptyNullAndErrorValues) {
    RunTable({
        {"empty to long", Empty(), VT_I4, OK, I4(0)},
        {"empty to double", Empty(), VT_R8, OK, R8(0)},
        {"empty to bool", Empty(), VT_BOOL, OK, Bool(false)},
        {"empty to string", Empty(), VT_BSTR, OK, Str(u"")},
        {"empty to date", Empty(), VT_DATE, OK, Date(0)},
        {"null to long", Null(), VT_I4, MISMATCH, {}},
        {"null to string", Null(), VT_BSTR, MISMATCH, {}},
        {"null to null", Null(), VT_NULL, OK, Null()},
        {"long to null", I4(3), VT_NULL, OK, Null()},
        {"long to empty", I4(3), VT_EMPTY, OK, Empty()},
        {"string to empty", Str(u"x"), VT_EMPTY, OK, Empty()},
        {"error to long", Error(5), VT_I4, MISMATCH, {}},
        {"error to error", Error(5), VT_ERROR, OK, Error(5)},
        {"long to error", I4(5), VT_ERROR, MISMATCH, {}},
        {"long to decimal", I4(5), VT_DECIMAL, MISMATCH, {}},
        {"string to object", Str(u"x"), VT_DISPATCH, MISMATCH, {}},
        {"long to object", I4(1), VT_UNKNOWN, MISMATCH, {}},
        {"empty to object", Empty(), VT_DISPATCH, MISMATCH, {}},
    });
}

TEST(ChangeTypeTest, NumbersToStrings) {
    RunTable({
        {"negative long", I4(-42), VT_BSTR, OK, Str(u"-42")},
        {"largest unsigned", UI8(std::numeric_limits<ULONGLONG>::max()), VT_BSTR, OK,
         Str(u"18446744073709551615")},
        {"char", I1(-128), VT_BSTR, OK, Str(u"-128")},
        {"byte", UI1(255), VT_BSTR, OK, Str(u"255")},
        {"tenth", R8(0.1), VT_BSTR, OK, Str(u"0.1")},
        {"large", R8(1e20), VT_BSTR, OK, Str(u"1E+20")},
        {"small", R8(1.5e-7), VT_BSTR, OK, Str(u"1.5E-07")},
        {"fifteen digits", R8(123456789012345678.0), VT_BSTR, OK, Str(u"1.23456789012346E+17")},
        {"fifteen digits whole", R8(123456789012345.0), VT_BSTR, OK, Str(u"123456789012345")},
        {"third", R8(1.0 / 3), VT_BSTR, OK, Str(u"0.333333333333333")},
        {"negative zero", R8(-0.0), VT_BSTR, OK, Str(u"0")},
        {"single tenth", R4(0.1f), VT_BSTR, OK, Str(u"0.1")},
        {"single third", R4(1.0f / 3), VT_BSTR, OK, Str(u"0.3333333")},
        {"true without flags", Bool(true), VT_BSTR, OK, Str(u"-1")},
        {"false without flags", Bool(false), VT_BSTR, OK, Str(u"0")},
        {"true alpha", Bool(true), VT_BSTR, OK, Str(u"True"), VARIANT_ALPHABOOL},
        {"false alpha", Bool(false), VT_BSTR, OK, Str(u"False"), VARIANT_ALPHABOOL},
        {"true local", Bool(true), VT_BSTR, OK, Str(u"True"), VARIANT_LOCALBOOL},
        {"currency", Cy(125000), VT_BSTR, OK, Str(u"12.5")},
        {"currency whole", Cy(30000), VT_BSTR, OK, Str(u"3")},
        {"currency smallest unit", Cy(-1), VT_BSTR, OK, Str(u"-0.0001")},
        {"currency lowest", Cy(std::numeric_limits<LONGLONG>::min()), VT_BSTR, OK,
         Str(u"-922337203685477.5808")},
    });
}

TEST(ChangeTypeTest, BadTypesArraysAndReferenceTargets) {
    VARIANT badSource = *I4(1).Get();
    badSource.vt = 0x7FF;
    Variant kept = Str(u"kept");
    EXPECT_EQ(BADTYPE, VariantChangeType(kept.Get(), &badSource, 0, VT_I4));
    EXPECT_TRUE(Same(*Str(u"kept").Get(), *kept.Get()));
    RunTable({
        {"bad target", I4(1), 0x7FF, BADTYPE, {}},
        {"record target", I4(1), VT_RECORD, BADTYPE, {}},
        {"variant target", I4(1), VT_VARIANT, BADTYPE, {}},
        {"reference target", I4(1), VT_BYREF | VT_I4, MISMATCH, {}},
        {"array to scalar", Ui1Array(), VT_I4, MISMATCH, {}},
        {"array to string", Ui1Array(), VT_BSTR, MISMATCH, {}},
        {"array to other array", Ui1Array(), VT_ARRAY | VT_I4, MISMATCH, {}},
    });
    Variant array = Ui1Array();
    Variant out;
    ASSERT_EQ(S_OK, VariantChangeType(out.Get(), array.Get(), 0, VT_ARRAY | VT_UI1));
    EXPECT_NE(array->parray, out->parray);  // a copy of its own
    EXPECT_EQ(E_INVALIDARG, VariantChangeType(nullptr, array.Get(), 0, VT_I4));
    EXPECT_EQ(E_INVALIDARG, VariantChangeType(out.Get(), nullptr, 0, VT_I4));
}

TEST(ChangeTypeTest, ReferencesAreReadThrough) {
    LONG number = 42;
    BSTR text = SysAllocString(u"7");
    VARIANT half;
    VariantInit(&half);
    half.vt = VT_R8;
    half.dblVal = 2.5;
    SHORT small = -3;
    VARIANT innerRef;
    VariantInit(&innerRef);
    innerRef.vt = VT_BYREF | VT_I2;
    innerRef.piVal = &small;
    auto ref = [](VARTYPE vt, void* target) {
        return Make(VT_BYREF | vt, [target](VARIANT& v) { v.byref = target; });
    };
    RunTable({
        {"long", ref(VT_I4, &number), VT_BSTR, OK, Str(u"42")},
        {"string", ref(VT_BSTR, &text), VT_I4, OK, I4(7)},
        {"variant", ref(VT_VARIANT, &half), VT_I4, OK, I4(2)},
        {"variant holding a reference", ref(VT_VARIANT, &innerRef), VT_I4, OK, I4(-3)},
        {"same type by value", ref(VT_I4, &number), VT_I4, OK, I4(42)},
        {"null reference", ref(VT_I4, nullptr), VT_BSTR, E_INVALIDARG, {}},
    });
    // The referents are untouched.
    EXPECT_EQ(42, number);
    EXPECT_EQ(std::u16string(u"7"), std::u16string(text));
    SysFreeString(text);
}

TEST(ChangeTypeTest, InPlaceConversionReplacesTheValue) {
    Variant v = Str(u"12");
    ASSERT_EQ(S_OK, VariantChangeType(v.Get(), v.Get(), 0, VT_I4));  // the string is freed
    EXPECT_EQ(VT_I4, v.Type());
    EXPECT_EQ(12, v->lVal);
    ASSERT_EQ(S_OK, VariantChangeTypeEx(v.Get(), v.Get(), LCID_EN_US, 0, VT_BSTR));
    EXPECT_TRUE(Same(*Str(u"12").Get(), *v.Get()));

    Variant bad = Str(u"abc");
    EXPECT_EQ(DISP_E_TYPEMISMATCH, VariantChangeType(bad.Get(), bad.Get(), 0, VT_I4));
    EXPECT_TRUE(Same(*Str(u"abc").Get(), *bad.Get()));
}

TEST(ChangeTypeTest, ObjectsConvertByQueryAndByTheirValue) {
    CountedObject object(42);
    {
        Variant disp = Make(VT_DISPATCH, [&](VARIANT& v) {
            v.pdispVal = &object;
            object.AddRef();
        });
        Variant out;
        ASSERT_EQ(S_OK, VariantChangeType(out.Get(), disp.Get(), 0, VT_I4));
        EXPECT_EQ(42, out->lVal);
        ASSERT_EQ(S_OK, VariantChangeType(out.Get(), disp.Get(), 0, VT_BSTR));
        EXPECT_TRUE(Same(*Str(u"42").Get(), *out.Get()));
        EXPECT_EQ(2, object.invocations);
        EXPECT_EQ(DISP_E_TYPEMISMATCH,
                  VariantChangeType(out.Get(), disp.Get(), VARIANT_NOVALUEPROP, VT_I4));
        EXPECT_EQ(2, object.invocations);

        ASSERT_EQ(S_OK, VariantChangeType(out.Get(), disp.Get(), 0, VT_UNKNOWN));
        EXPECT_EQ(static_cast<IUnknown*>(&object), out->punkVal);
        EXPECT_EQ(3u, object.Refs());
        Variant back;
        ASSERT_EQ(S_OK, VariantChangeType(back.Get(), out.Get(), 0, VT_DISPATCH));
        EXPECT_EQ(static_cast<IDispatch*>(&object), back->pdispVal);
        EXPECT_EQ(4u, object.Refs());
        ASSERT_EQ(S_OK, VariantChangeType(out.Get(), out.Get(), 0, VT_R8));  // through IDispatch
        EXPECT_EQ(42.0, out->dblVal);
    }
    EXPECT_EQ(1u, object.Refs());
}

TEST(ChangeTypeTest, ObjectsThatCannotAnswerAreMismatches) {
    CountedObject plain;  // no default value
    CountedObject opaque(5);
    opaque.dispatchable = false;
    {
        Variant noValue = Make(VT_DISPATCH, [&](VARIANT& v) {
            v.pdispVal = &plain;
            plain.AddRef();
        });
        Variant unknownOnly = Make(VT_UNKNOWN, [&](VARIANT& v) {
            v.punkVal = &opaque;
            opaque.AddRef();
        });
        Variant nullDispatch = Make(VT_DISPATCH, [](VARIANT& v) { v.pdispVal = nullptr; });
        RunTable({
            {"no default value", Variant(noValue), VT_I4, MISMATCH, {}},
            {"no IDispatch to dispatch", Variant(unknownOnly), VT_DISPATCH, MISMATCH, {}},
            {"no IDispatch to long", Variant(unknownOnly), VT_I4, MISMATCH, {}},
            {"null object to long", Variant(nullDispatch), VT_I4, MISMATCH, {}},
            {"null object to unknown", Variant(nullDispatch), VT_UNKNOWN, OK,
             Make(VT_UNKNOWN, [](VARIANT& v) { v.punkVal = nullptr; })},
        });
    }
    EXPECT_EQ(1u, plain.Refs());
    EXPECT_EQ(1u, opaque.Refs());
}

TEST(ChangeTypeTest, DatesToText) {
    RunTable({
        {"date and time", Date(36925.5), VT_BSTR, OK, Str(u"2/3/2001 12:00:00 PM")},
        {"midnight is the date alone", Date(36925.0), VT_BSTR, OK, Str(u"2/3/2001")},
        {"evening", Date(36925.75), VT_BSTR, OK, Str(u"2/3/2001 6:00:00 PM")},
        {"day zero is the time alone", Date(0.5), VT_BSTR, OK, Str(u"12:00:00 PM")},
        {"zero is midnight", Date(0), VT_BSTR, OK, Str(u"12:00:00 AM")},
        {"seconds", Date(36925 + (13 * 3600 + 5 * 60 + 9) / 86400.0), VT_BSTR, OK,
         Str(u"2/3/2001 1:05:09 PM")},
        {"before 1899", Date(-1.25), VT_BSTR, OK, Str(u"12/29/1899 6:00:00 AM")},
        {"year 100", Date(-657434), VT_BSTR, OK, Str(u"1/1/0100")},
        {"past the calendar", Date(3e6), VT_BSTR, OVERFLOW, {}},
    });
}

TEST(ChangeTypeTest, TextToDates) {
    RunTable({
        {"as written", Str(u"2/3/2001 12:00:00 PM"), VT_DATE, OK, Date(36925.5)},
        {"date alone", Str(u"2/3/2001"), VT_DATE, OK, Date(36925)},
        {"ISO", Str(u"2001-02-03"), VT_DATE, OK, Date(36925)},
        {"ISO with time", Str(u" 2001-02-03 18:00 "), VT_DATE, OK, Date(36925.75)},
        {"month name first", Str(u"February 3, 2001"), VT_DATE, OK, Date(36925)},
        {"day first, short month", Str(u"3 Feb 2001 6:00 pm"), VT_DATE, OK, Date(36925.75)},
        {"weekday", Str(u"Saturday, February 3, 2001"), VT_DATE, OK, Date(36925)},
        {"two-digit year", Str(u"2/3/01"), VT_DATE, OK, Date(36925)},
        {"time alone", Str(u"12:00 PM"), VT_DATE, OK, Date(0.5)},
        {"hour with meridiem", Str(u"6 AM"), VT_DATE, OK, Date(0.25)},
        {"no such day", Str(u"2/30/2001"), VT_DATE, MISMATCH, {}},
        {"no such month", Str(u"13/1/2001"), VT_DATE, MISMATCH, {}},
        {"no such hour", Str(u"25:00"), VT_DATE, MISMATCH, {}},
        {"13 PM", Str(u"13:00 PM"), VT_DATE, MISMATCH, {}},
        {"a number", Str(u"36925"), VT_DATE, MISMATCH, {}},
        {"words", Str(u"next tuesday"), VT_DATE, MISMATCH, {}},
        {"empty", Str(u""), VT_DATE, MISMATCH, {}},
    });
}

TEST(ChangeTypeTest, DateTextRoundTrips) {
    for (double date : {36925.5, 1.0, -657434.0, 2958465.0 + 86399.0 / 86400, 45000.25}) {
        Variant v = Date(date);
        ASSERT_EQ(S_OK, VariantChangeType(v.Get(), v.Get(), 0, VT_BSTR)) << date;
        ASSERT_EQ(S_OK, VariantChangeType(v.Get(), v.Get(), 0, VT_DATE)) << date;
        EXPECT_NEAR(date, v->date, 0.5 / 86400) << date;
    }
}

}  // namespace
