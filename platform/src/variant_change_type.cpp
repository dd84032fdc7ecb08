// VariantChangeType: coercion between the types automation clients use.
//
// The result is built in a separate value and only then moved into the destination, so that a
// conversion in place (destination == source) reads the source intact, and a failed conversion
// leaves the destination unchanged.
//
// Sources given by reference are read through. Objects convert to each other by
// QueryInterface, and to other types through their default property (DISPID_VALUE) unless the
// caller passes VARIANT_NOVALUEPROP. Arrays convert only to their own type.
#include "variant_copy.h"
#include "variant_number.h"
#include "variant_text.h"
#include "vartype_rules.h"
#include "vrex/com_error.h"
#include "vrex/com_ptr.h"
#include "vrex/dispatch.h"
#include "vrex/holders.h"

namespace {

using namespace vrex::detail;

// An object's default property may itself be an object; the chain is cut off here.
constexpr int kMaxValueDepth = 4;

HRESULT Convert(const VARIANT& source, VARTYPE target, USHORT flags, LCID lcid, VARIANT* out,
                int depth);

HRESULT ToText(const VARIANT& source, USHORT flags, VARIANT* out) {
    std::u16string text;
    HRESULT hr =
        source.vt == VT_DATE ? FormatDate(source.date, &text) : FormatValue(source, flags, &text);
    if (FAILED(hr)) return hr;
    BSTR s = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!s) return E_OUTOFMEMORY;
    out->vt = VT_BSTR;
    out->bstrVal = s;
    return S_OK;
}

HRESULT FromText(BSTR source, VARTYPE target, VARIANT* out) {
    const std::u16string_view text(source ? source : u"", SysStringLen(source));
    if (target == VT_DATE) {
        DATE date = 0;
        HRESULT hr = ParseDate(text, &date);
        if (FAILED(hr)) return hr;
        out->vt = VT_DATE;
        out->date = date;
        return S_OK;
    }
    bool word = false;
    if (target == VT_BOOL && ParseBooleanWord(text, &word)) {
        out->vt = VT_BOOL;
        out->boolVal = word ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    Number number;
    HRESULT hr = ParseNumber(text, &number);
    if (FAILED(hr)) return hr;
    return StoreNumber(number, target, out);
}

HRESULT ToObject(const VARIANT& source, VARTYPE target, VARIANT* out) {
    if (source.vt != VT_UNKNOWN && source.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    void* object = nullptr;
    if (source.punkVal) {
        const IID& iid = target == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
        if (FAILED(source.punkVal->QueryInterface(iid, &object)) || !object)
            return DISP_E_TYPEMISMATCH;
    }
    out->vt = target;
    out->punkVal = static_cast<IUnknown*>(object);
    return S_OK;
}

HRESULT ValueOfObject(const VARIANT& source, VARTYPE target, USHORT flags, LCID lcid, VARIANT* out,
                      int depth) {
    if ((flags & VARIANT_NOVALUEPROP) || depth >= kMaxValueDepth || !source.punkVal)
        return DISP_E_TYPEMISMATCH;
    vrex::ComPtr<IDispatch> dispatch;
    if (FAILED(source.punkVal->QueryInterface(IID_IDispatch, dispatch.PutVoid())) || !dispatch)
        return DISP_E_TYPEMISMATCH;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    vrex::Variant value;
    if (FAILED(dispatch->Invoke(DISPID_VALUE, IID_NULL, lcid, DISPATCH_PROPERTYGET, &none,
                                value.Get(), nullptr, nullptr)))
        return DISP_E_TYPEMISMATCH;
    return Convert(*value.Get(), target, flags, lcid, out, depth + 1);
}

HRESULT Convert(const VARIANT& source, VARTYPE target, USHORT flags, LCID lcid, VARIANT* out,
                int depth) {
    if (source.vt == target) return CopyValueInto(out, source);
    if (source.vt & VT_BYREF) {
        VARIANT view;
        HRESULT hr = ReadThroughReference(source, &view);
        if (FAILED(hr)) return hr;
        if (!IsValidVariantType(view.vt)) return DISP_E_BADVARTYPE;
        return Convert(view, target, flags, lcid, out, depth);
    }
    if ((target & (VT_BYREF | VT_ARRAY)) || (source.vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
    if (target == VT_EMPTY) return S_OK;
    if (target == VT_NULL) {
        out->vt = VT_NULL;
        return S_OK;
    }
    if (source.vt == VT_NULL) return DISP_E_TYPEMISMATCH;
    if (target == VT_UNKNOWN || target == VT_DISPATCH) return ToObject(source, target, out);
    if (source.vt == VT_UNKNOWN || source.vt == VT_DISPATCH)
        return ValueOfObject(source, target, flags, lcid, out, depth);
    if (target == VT_BSTR) return ToText(source, flags, out);
    if (!IsNumericType(target)) return DISP_E_TYPEMISMATCH;
    if (source.vt == VT_BSTR) return FromText(source.bstrVal, target, out);
    Number number;
    if (!NumberOf(source, &number)) return DISP_E_TYPEMISMATCH;
    return StoreNumber(number, target, out);
}

}  // namespace

HRESULT VariantChangeTypeEx(VARIANT* destination, const VARIANT* source, LCID lcid, USHORT flags,
                            VARTYPE type) noexcept {
    return vrex::Guard(
        [&]() -> HRESULT {
            if (!destination || !source) return E_INVALIDARG;
            if (!IsValidVariantType(source->vt) || !IsValidVariantType(type))
                return DISP_E_BADVARTYPE;
            VARIANT result;
            VariantInit(&result);
            HRESULT hr = Convert(*source, type, flags, lcid, &result, 0);
            if (FAILED(hr)) {
                VariantClear(&result);
                return hr;
            }
            hr = VariantClear(destination);
            if (FAILED(hr)) {
                VariantClear(&result);
                return hr;
            }
            *destination = result;
            return S_OK;
        },
        E_OUTOFMEMORY);
}

HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, USHORT flags,
                          VARTYPE type) noexcept {
    return VariantChangeTypeEx(destination, source, LOCALE_USER_DEFAULT, flags, type);
}
