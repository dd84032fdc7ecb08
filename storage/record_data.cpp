#include "storage/record_data.h"

#include "storage/log_format.h"

namespace vrexlog {

RecordDataBytes::~RecordDataBytes() {
    if (accessed_) SafeArrayUnaccessData(accessed_);
}

HRESULT RecordDataBytes::Take(const VARIANT& value) {
    if (value.vt == VT_EMPTY) return S_OK;
    if (value.vt != (VT_ARRAY | VT_UI1)) return E_INVALIDARG;
    SAFEARRAY* array = value.parray;
    if (!array) return E_FAIL;
    if (SafeArrayGetDim(array) != 1) return E_INVALIDARG;
    LONG lower = 0, upper = 0;
    if (FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
        FAILED(SafeArrayGetUBound(array, 1, &upper))) {
        return E_FAIL;
    }
    const std::int64_t count = std::int64_t{upper} - lower + 1;
    if (count <= 0) return S_OK;
    if (count > kMaxLogFileSize) return E_FAIL;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data)) || !data) return E_FAIL;
    accessed_ = array;
    bytes_ = static_cast<const BYTE*>(data);
    size_ = static_cast<std::int32_t>(count);
    return S_OK;
}

HRESULT NewByteArray::Create(std::int32_t size) {
    if (size < 0) return E_FAIL;
    array_.Reset(SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(size)));
    if (!array_.Get()) return E_FAIL;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array_.Get(), &data))) {
        array_.Reset();
        return E_FAIL;
    }
    data_ = static_cast<BYTE*>(data);
    return S_OK;
}

void NewByteArray::MoveInto(VARIANT* value) noexcept {
    SafeArrayUnaccessData(array_.Get());
    data_ = nullptr;
    VariantClear(value);
    value->vt = VT_ARRAY | VT_UI1;
    value->parray = array_.Detach();
}

NewByteArray::~NewByteArray() {
    if (data_) SafeArrayUnaccessData(array_.Get());
}

}  // namespace vrexlog
