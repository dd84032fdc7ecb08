#include "support/value_helpers.h"

#include <cstdint>
#include <cstring>

#include "vrex/codepage.h"
#include "vrex/holders.h"

namespace vrexlog {

namespace {

// The number types that are carried as VT_I4 or VT_I2 instead.
VARTYPE NormalizedType(VARTYPE type) {
    switch (type) {
        case VT_R4:
        case VT_R8:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
            return VT_I4;
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
            return VT_I2;
        default:
            return type;
    }
}

// Holds a safe array's data open and releases it on every way out, before the array itself can
// be destroyed (a locked array refuses destruction).
class DataAccess {
  public:
    explicit DataAccess(SAFEARRAY* array) noexcept : array_(array) {
        if (FAILED(SafeArrayAccessData(array_, reinterpret_cast<void**>(&data_)))) data_ = nullptr;
    }
    DataAccess(const DataAccess&) = delete;
    DataAccess& operator=(const DataAccess&) = delete;
    ~DataAccess() {
        if (data_) SafeArrayUnaccessData(array_);
    }
    BSTR* Strings() const noexcept { return data_; }

  private:
    SAFEARRAY* array_;
    BSTR* data_ = nullptr;
};

}  // namespace

HRESULT NormalizeVariant(const VARIANT* source, VARIANT* destination) {
    if (!source || !destination) return E_POINTER;
    const VARIANT* current = source;
    if (source->vt & VT_BYREF) {
        auto referenced = static_cast<VARTYPE>(source->vt & ~VT_BYREF);
        HRESULT hr;
        if (referenced == VT_VARIANT) {
            if (!source->pvarVal) return E_INVALIDARG;
            hr = VariantCopy(destination, source->pvarVal);
        } else {
            hr = VariantChangeType(destination, source, 0, referenced);
        }
        if (FAILED(hr)) return hr;
        current = destination;
    }
    VARTYPE wanted = NormalizedType(current->vt);
    if (wanted != current->vt) return VariantChangeType(destination, current, 0, wanted);
    if (current != destination) return VariantCopy(destination, current);
    return S_OK;
}

HRESULT StringListToSafeArray(SAFEARRAY** array, const std::vector<std::string>& list) {
    if (!array) return E_POINTER;
    if (list.empty()) {
        *array = nullptr;
        return S_OK;
    }
    try {
        if (list.size() > 0x7FFFFFFFu) return E_OUTOFMEMORY;
        vrex::SafeArrayHolder built(
            SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(list.size())));
        if (!built.Get()) return E_OUTOFMEMORY;
        {
            DataAccess access(built.Get());
            if (!access.Strings()) return E_OUTOFMEMORY;
            for (std::size_t i = 0; i < list.size(); ++i) {
                std::u16string text = vrex::AnsiToWide(list[i]);
                access.Strings()[i] =
                    SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
                if (!access.Strings()[i]) return E_OUTOFMEMORY;
            }
        }
        *array = built.Detach();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT SafeArrayToStringList(std::vector<std::string>& list, SAFEARRAY* array) {
    if (!array) return E_POINTER;
    list.clear();
    VARTYPE type = VT_EMPTY;
    if (SafeArrayGetDim(array) != 1) return E_INVALIDARG;
    if (FAILED(SafeArrayGetVartype(array, &type)) || type != VT_BSTR) return E_INVALIDARG;
    try {
        LONG lower = 0;
        LONG upper = 0;
        if (FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
            FAILED(SafeArrayGetUBound(array, 1, &upper))) {
            return E_OUTOFMEMORY;
        }
        // Elements are counted from the first one, whatever the lower bound is.
        std::int64_t count = static_cast<std::int64_t>(upper) - lower + 1;
        DataAccess access(array);
        if (count > 0 && !access.Strings()) return E_OUTOFMEMORY;
        for (std::int64_t i = 0; i < count; ++i) {
            BSTR text = access.Strings()[i];
            UINT length = SysStringLen(text);
            if (length == 0) continue;
            list.push_back(vrex::WideToAnsi(std::u16string_view(text, length)));
        }
        return S_OK;
    } catch (...) {
        list.clear();
        return E_OUTOFMEMORY;
    }
}

}  // namespace vrexlog
