// Automation values: initialise, clear, copy, copy through references.
//
// Copies are built into a temporary before the destination is cleared. The platform documents
// "clear the destination, then copy", which gives the same result when both succeed, but this
// order also copes with a source that lives inside the destination (an element of an array the
// destination holds) and leaves the destination as it was when the copy fails.
#include <cstring>

#include "variant_copy.h"
#include "vartype_rules.h"

namespace vrex::detail {

bool CopyBstr(BSTR source, BSTR* out) noexcept {
    if (!source) {
        *out = nullptr;
        return true;
    }
    *out = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(source), SysStringByteLen(source));
    return *out != nullptr;
}

HRESULT CopyValueInto(VARIANT* out, const VARIANT& source) noexcept {
    if (!IsValidVariantType(source.vt)) {
        VariantInit(out);
        return DISP_E_BADVARTYPE;
    }
    *out = source;
    const VARTYPE vt = source.vt;
    if (vt & VT_BYREF) return S_OK;
    if (vt & VT_ARRAY) {
        if (!source.parray) return S_OK;
        HRESULT hr = SafeArrayCopy(source.parray, &out->parray);
        if (FAILED(hr)) VariantInit(out);
        return hr;
    }
    switch (vt) {
        case VT_BSTR:
            if (!CopyBstr(source.bstrVal, &out->bstrVal)) {
                VariantInit(out);
                return E_OUTOFMEMORY;
            }
            return S_OK;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            if (out->punkVal) out->punkVal->AddRef();
            return S_OK;
        default:
            return S_OK;
    }
}

HRESULT ReadThroughReference(const VARIANT& source, VARIANT* view) noexcept {
    VariantInit(view);
    const VARTYPE base = source.vt & ~VT_BYREF;
    if (!source.byref) return E_INVALIDARG;
    if (base == VT_VARIANT) {
        const VARIANT& inner = *source.pvarVal;
        if (inner.vt == (VT_BYREF | VT_VARIANT)) return E_INVALIDARG;
        if (inner.vt & VT_BYREF) return ReadThroughReference(inner, view);
        *view = inner;
        return S_OK;
    }
    if (base & VT_ARRAY) {
        view->parray = *source.pparray;
    } else if (base == VT_DECIMAL) {
        // The DECIMAL's first word overlays the type tag, so the tag is written after it.
        view->decVal = *source.pdecVal;
    } else {
        std::memcpy(&view->llVal, source.byref, ArrayElementSize(base));
    }
    view->vt = base;
    return S_OK;
}

}  // namespace vrex::detail

using vrex::detail::CopyValueInto;
using vrex::detail::IsValidVariantType;

void VariantInit(VARIANT* value) noexcept {
    if (!value) return;
    value->vt = VT_EMPTY;
    value->wReserved1 = value->wReserved2 = value->wReserved3 = 0;
    value->llVal = 0;
}

HRESULT VariantClear(VARIANT* value) noexcept {
    if (!value) return E_INVALIDARG;
    const VARTYPE vt = value->vt;
    if (!IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
    if (vt & VT_BYREF) {
        // The referent belongs to whoever made the reference.
    } else if (vt & VT_ARRAY) {
        // A locked array stays in the value, so that it is not lost.
        if (value->parray) {
            HRESULT hr = SafeArrayDestroy(value->parray);
            if (FAILED(hr)) return hr;
        }
    } else if (vt == VT_BSTR) {
        SysFreeString(value->bstrVal);
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        // Emptied before the release: the object's teardown may look at this value again.
        IUnknown* object = value->punkVal;
        VariantInit(value);
        if (object) {
            try {
                object->Release();
            } catch (...) {
                // An interface call must not throw; one that does changes nothing here.
            }
        }
        return S_OK;
    }
    VariantInit(value);
    return S_OK;
}

namespace {

// Copies `value` and only then clears `destination` and puts the copy there, so that a failure
// at either step leaves `destination` as it was.
HRESULT CopyOver(VARIANT* destination, const VARIANT& value) noexcept {
    VARIANT copy;
    HRESULT hr = CopyValueInto(&copy, value);
    if (FAILED(hr)) return hr;
    hr = VariantClear(destination);
    if (FAILED(hr)) {
        VariantClear(&copy);
        return hr;
    }
    *destination = copy;
    return S_OK;
}

}  // namespace

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) noexcept {
    if (!destination || !source) return E_INVALIDARG;
    if (!IsValidVariantType(source->vt)) return DISP_E_BADVARTYPE;
    if (destination == source) return S_OK;
    return CopyOver(destination, *source);
}

HRESULT VariantCopyInd(VARIANT* destination, const VARIANT* source) noexcept {
    if (!destination || !source) return E_INVALIDARG;
    if (!IsValidVariantType(source->vt)) return DISP_E_BADVARTYPE;
    if (!(source->vt & VT_BYREF)) return VariantCopy(destination, source);
    VARIANT view;
    HRESULT hr = vrex::detail::ReadThroughReference(*source, &view);
    if (FAILED(hr)) return hr;
    // `destination` may be `source` itself: a reference, whose clearing releases nothing.
    return CopyOver(destination, view);
}
