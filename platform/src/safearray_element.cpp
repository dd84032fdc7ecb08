// Reading and writing one element of a safe array.
//
// Both hold the array locked for the duration, as the platform does, so the array cannot be
// destroyed by the code that an element's AddRef or Release runs. Strings, values and interfaces
// are copied in both directions: the caller keeps what it passed in and owns what it got out.
#include <cstring>

#include "safearray_layout.h"
#include "variant_copy.h"

namespace {

// Locks `array` for one scope.
class ElementLock {
  public:
    explicit ElementLock(SAFEARRAY* array) : array_(array), hr_(SafeArrayLock(array)) {}
    ElementLock(const ElementLock&) = delete;
    ElementLock& operator=(const ElementLock&) = delete;
    ~ElementLock() {
        if (SUCCEEDED(hr_)) SafeArrayUnlock(array_);
    }
    HRESULT Status() const { return hr_; }

  private:
    SAFEARRAY* array_;
    HRESULT hr_;
};

HRESULT Locate(SAFEARRAY* array, LONG* indices, void** element) {
    if (!array->pvData || array->cDims == 0) return E_INVALIDARG;
    *element = vrex::detail::ElementAt(array, indices);
    return *element ? S_OK : DISP_E_BADINDEX;
}

}  // namespace

HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* out) noexcept {
    if (!array || !indices || !out) return E_INVALIDARG;
    ElementLock lock(array);
    if (FAILED(lock.Status())) return lock.Status();
    void* element = nullptr;
    HRESULT hr = Locate(array, indices, &element);
    if (FAILED(hr)) return hr;
    const USHORT f = array->fFeatures;
    if (f & FADF_BSTR) {
        return vrex::detail::CopyBstr(*static_cast<BSTR*>(element), static_cast<BSTR*>(out))
                   ? S_OK
                   : E_OUTOFMEMORY;
    }
    if (f & FADF_VARIANT) {
        // The out value is taken as uninitialised, as the platform takes it.
        return vrex::detail::CopyValueInto(static_cast<VARIANT*>(out),
                                           *static_cast<VARIANT*>(element));
    }
    if (f & (FADF_UNKNOWN | FADF_DISPATCH)) {
        IUnknown* object = *static_cast<IUnknown**>(element);
        if (object) object->AddRef();
        *static_cast<IUnknown**>(out) = object;
        return S_OK;
    }
    std::memcpy(out, element, array->cbElements);
    return S_OK;
}

// For strings and interfaces `in` is the BSTR or interface pointer itself (null is a valid
// value); for every other type it points at the value.
HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* in) noexcept {
    if (!array || !indices) return E_INVALIDARG;
    const USHORT f = array->fFeatures;
    if (!in && !(f & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH))) return E_INVALIDARG;
    ElementLock lock(array);
    if (FAILED(lock.Status())) return lock.Status();
    void* element = nullptr;
    HRESULT hr = Locate(array, indices, &element);
    if (FAILED(hr)) return hr;
    if (f & FADF_BSTR) {
        BSTR copy = nullptr;
        if (!vrex::detail::CopyBstr(static_cast<BSTR>(in), &copy)) return E_OUTOFMEMORY;
        BSTR* slot = static_cast<BSTR*>(element);
        SysFreeString(*slot);
        *slot = copy;
        return S_OK;
    }
    if (f & FADF_VARIANT) {
        return VariantCopy(static_cast<VARIANT*>(element), static_cast<const VARIANT*>(in));
    }
    if (f & (FADF_UNKNOWN | FADF_DISPATCH)) {
        auto* fresh = static_cast<IUnknown*>(in);
        if (fresh) fresh->AddRef();
        IUnknown** slot = static_cast<IUnknown**>(element);
        IUnknown* old = *slot;
        *slot = fresh;
        if (old) old->Release();
        return S_OK;
    }
    std::memcpy(element, in, array->cbElements);
    return S_OK;
}
