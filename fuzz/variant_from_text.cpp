// VariantChangeType from text (the input, read as UTF-8) to every scalar type, and back.
//
// Whatever the text: each conversion succeeds or fails with DISP_E_TYPEMISMATCH or
// DISP_E_OVERFLOW, and a failure leaves the destination as it was. Reading the text in place, or
// through a reference, gives the same result as reading it by value. A value that was read
// always writes as text, and that text reads again: to the very same value for integers,
// currency, booleans and dates (which are written exactly), and without a type mismatch for
// reals (written to 7 or 15 significant digits, so the largest may overflow when read back, as
// on the platform).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vrex/codepage.h"
#include "vrex/holders.h"
#include "vrex/oleauto.h"

namespace {

[[noreturn]] void Broken(const char* what, int line) {
    std::fprintf(stderr, "variant_from_text.cpp:%d: %s\n", line, what);
    std::abort();
}
#define Require(condition) ((condition) ? (void)0 : Broken(#condition, __LINE__))

constexpr VARTYPE kTargets[] = {VT_I1,  VT_UI1,  VT_I2, VT_UI2, VT_I4, VT_UI4,  VT_I8,  VT_UI8,
                                VT_INT, VT_UINT, VT_R4, VT_R8,  VT_CY, VT_BOOL, VT_DATE};

bool SameValue(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt) return false;
    switch (a.vt) {
        case VT_I1:
            return a.cVal == b.cVal;
        case VT_UI1:
            return a.bVal == b.bVal;
        case VT_I2:
            return a.iVal == b.iVal;
        case VT_UI2:
            return a.uiVal == b.uiVal;
        case VT_I4:
            return a.lVal == b.lVal;
        case VT_UI4:
            return a.ulVal == b.ulVal;
        case VT_INT:
            return a.intVal == b.intVal;
        case VT_UINT:
            return a.uintVal == b.uintVal;
        case VT_I8:
            return a.llVal == b.llVal;
        case VT_UI8:
            return a.ullVal == b.ullVal;
        case VT_BOOL:
            return a.boolVal == b.boolVal;
        case VT_CY:
            return a.cyVal.int64 == b.cyVal.int64;
        case VT_R4:
            return std::memcmp(&a.fltVal, &b.fltVal, sizeof a.fltVal) == 0;
        case VT_R8:
        case VT_DATE:
            return std::memcmp(&a.dblVal, &b.dblVal, sizeof a.dblVal) == 0;
        default:
            return false;
    }
}

bool Refusal(HRESULT hr) {
    return hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW;
}

// A destination that a failed conversion must leave alone.
void Sentinel(VARIANT* v) {
    VariantInit(v);
    v->vt = VT_I4;
    v->lVal = 0x5A5A5A5A;
}

bool IsSentinel(const VARIANT& v) {
    return v.vt == VT_I4 && v.lVal == 0x5A5A5A5A;
}

void FromText(const VARIANT& text, VARTYPE target) {
    VARIANT value;
    Sentinel(&value);
    HRESULT hr = VariantChangeType(&value, &text, 0, target);
    Require(hr == S_OK || Refusal(hr));
    if (FAILED(hr)) Require(IsSentinel(value));
    if (SUCCEEDED(hr)) Require(value.vt == target);

    // Through a reference: the same answer.
    VARIANT byRef;
    VariantInit(&byRef);
    byRef.vt = VT_BSTR | VT_BYREF;
    byRef.pbstrVal = const_cast<BSTR*>(&text.bstrVal);
    VARIANT viaRef;
    Sentinel(&viaRef);
    Require(VariantChangeType(&viaRef, &byRef, 0, target) == hr);
    Require(FAILED(hr) ? IsSentinel(viaRef) : SameValue(viaRef, value));

    // In place: the same answer, and a failure keeps the text.
    vrex::Variant inPlace = vrex::Variant::CopyOf(text);
    Require(VariantChangeType(inPlace.Get(), inPlace.Get(), 0, target) == hr);
    if (FAILED(hr)) {
        Require(inPlace->vt == VT_BSTR &&
                vrex::BStr::Copy(inPlace->bstrVal).View() == vrex::BStr::Copy(text.bstrVal).View());
        return;
    }
    Require(SameValue(*inPlace.Get(), value));

    for (USHORT flags : {USHORT{0}, VARIANT_ALPHABOOL}) {
        vrex::Variant written;
        Require(VariantChangeType(written.Get(), &value, flags, VT_BSTR) == S_OK);
        Require(written->vt == VT_BSTR);
        VARIANT again;
        Sentinel(&again);
        HRESULT back = VariantChangeType(&again, written.Get(), 0, target);
        if (target == VT_R4 || target == VT_R8) {
            Require(back == S_OK || back == DISP_E_OVERFLOW);
        } else {
            Require(back == S_OK && SameValue(again, value));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 512) return 0;  // numbers and dates are short; longer texts add nothing
    const std::u16string wide =
        vrex::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
    vrex::Variant text;
    text->vt = VT_BSTR;
    text->bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    Require(text->bstrVal != nullptr);
    for (VARTYPE target : kTargets) FromText(*text.Get(), target);
    return 0;
}
