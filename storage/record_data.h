// A record's data value: which automation values can be stored, and the value read back.
//
// Stored are VT_EMPTY (no data) and exactly VT_ARRAY | VT_UI1, a one-dimensional safe array of
// bytes, whose elements are kept as they lie in memory; its lower bound is not kept, and an
// array without elements is kept as no data. Read back is VT_EMPTY, or a new one-dimensional
// byte array with lower bound 0.
#pragma once

#include <cstdint>

#include "vrex/holders.h"
#include "vrex/oleauto.h"

namespace vrexlog {

// The bytes that an added value puts into its record, taken straight from the caller's array
// (held for access, not copied) for as long as this object lives.
class RecordDataBytes {
  public:
    RecordDataBytes() = default;
    RecordDataBytes(const RecordDataBytes&) = delete;
    RecordDataBytes& operator=(const RecordDataBytes&) = delete;
    ~RecordDataBytes();

    // E_INVALIDARG for a value of any other kind, also a byte array of more than one dimension
    // (whose rows past the first would otherwise be dropped without a word); E_FAIL when an
    // array value holds no array or its data cannot be reached. Nothing is written anywhere.
    HRESULT Take(const VARIANT& value);

    const BYTE* Bytes() const noexcept { return bytes_; }
    // 0 for no data; at most 2^31 - 1 (the format's limit), checked by Take.
    std::int32_t Size() const noexcept { return size_; }

  private:
    SAFEARRAY* accessed_ = nullptr;
    const BYTE* bytes_ = nullptr;
    std::int32_t size_ = 0;
};

// A new one-dimensional VT_UI1 array of `size` elements, lower bound 0, with its data held for
// access: E_FAIL when it cannot be created (a negative or too large size).
class NewByteArray {
  public:
    HRESULT Create(std::int32_t size);
    BYTE* Data() const noexcept { return data_; }
    // Ends the access and gives the array to `value`, which is cleared first.
    void MoveInto(VARIANT* value) noexcept;
    ~NewByteArray();

  private:
    vrex::SafeArrayHolder array_;
    BYTE* data_ = nullptr;
};

}  // namespace vrexlog
