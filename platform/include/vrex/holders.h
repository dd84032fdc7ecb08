// RAII holders for automation strings, values and safe arrays.
#pragma once

#include <string_view>
#include <utility>

#include "vrex/com_error.h"
#include "vrex/oleauto.h"

namespace vrex {

// Owns one BSTR. Construction from text throws ComError(E_OUTOFMEMORY) when the string cannot
// be allocated, like the platform's _bstr_t.
class BStr {
  public:
    BStr() noexcept = default;
    explicit BStr(std::u16string_view text) : s_(Alloc(text)) {}
    explicit BStr(const OLECHAR* text) : BStr(text ? std::u16string_view(text) : u"") {}
    BStr(const BStr& other) : s_(Duplicate(other.s_)) {}
    BStr(BStr&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
    ~BStr() { SysFreeString(s_); }
    BStr& operator=(BStr other) noexcept {
        std::swap(s_, other.s_);
        return *this;
    }

    // Copies a BSTR, embedded zeros and an odd trailing byte included; a null source gives a
    // null holder.
    static BStr Copy(BSTR source) {
        BStr result;
        result.s_ = Duplicate(source);
        return result;
    }
    static BStr Adopt(BSTR owned) noexcept {
        BStr result;
        result.s_ = owned;
        return result;
    }

    BSTR Get() const noexcept { return s_; }
    // The slot for an out parameter; the string held before is freed first.
    BSTR* Put() noexcept {
        Reset();
        return &s_;
    }
    [[nodiscard]] BSTR Detach() noexcept { return std::exchange(s_, nullptr); }
    void Reset() noexcept { SysFreeString(std::exchange(s_, nullptr)); }
    UINT Length() const noexcept { return SysStringLen(s_); }
    bool Empty() const noexcept { return Length() == 0; }
    std::u16string_view View() const noexcept { return {s_ ? s_ : u"", Length()}; }

  private:
    static BSTR Alloc(std::u16string_view text) {
        // A length that UINT cannot carry would otherwise be cut down silently.
        if (text.size() > UINT32_MAX) throw ComError(E_OUTOFMEMORY);
        BSTR s = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (!s) throw ComError(E_OUTOFMEMORY);
        return s;
    }
    static BSTR Duplicate(BSTR source) {
        if (!source) return nullptr;
        BSTR s = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(source), SysStringByteLen(source));
        if (!s) throw ComError(E_OUTOFMEMORY);
        return s;
    }
    BSTR s_ = nullptr;
};

// Owns one VARIANT; clears it on destruction.
class Variant {
  public:
    Variant() noexcept { VariantInit(&v_); }
    Variant(const Variant& other) : Variant() { Check(VariantCopy(&v_, &other.v_)); }
    Variant(Variant&& other) noexcept : v_(other.v_) { VariantInit(&other.v_); }
    ~Variant() { VariantClear(&v_); }
    Variant& operator=(Variant other) noexcept {
        std::swap(v_, other.v_);
        return *this;
    }

    // Deep copy of a raw value (strings and arrays duplicated, interfaces referenced).
    static Variant CopyOf(const VARIANT& source) {
        Variant result;
        Check(VariantCopy(&result.v_, &source));
        return result;
    }
    // Takes over a raw value; the source is left VT_EMPTY.
    static Variant Adopt(VARIANT& source) noexcept {
        Variant result;
        result.v_ = source;
        VariantInit(&source);
        return result;
    }

    VARIANT* Get() noexcept { return &v_; }
    const VARIANT* Get() const noexcept { return &v_; }
    VARIANT* operator->() noexcept { return &v_; }
    const VARIANT* operator->() const noexcept { return &v_; }
    VARTYPE Type() const noexcept { return v_.vt; }
    void Clear() noexcept { VariantClear(&v_); }
    // Moves the value out into a raw VARIANT that the caller then owns.
    void Detach(VARIANT* out) noexcept {
        *out = v_;
        VariantInit(&v_);
    }

  private:
    VARIANT v_;
};

// Owns one SAFEARRAY; destroys it on destruction.
class SafeArrayHolder {
  public:
    SafeArrayHolder() noexcept = default;
    explicit SafeArrayHolder(SAFEARRAY* owned) noexcept : a_(owned) {}
    SafeArrayHolder(const SafeArrayHolder&) = delete;
    SafeArrayHolder& operator=(const SafeArrayHolder&) = delete;
    SafeArrayHolder(SafeArrayHolder&& other) noexcept : a_(std::exchange(other.a_, nullptr)) {}
    SafeArrayHolder& operator=(SafeArrayHolder&& other) noexcept {
        Reset(std::exchange(other.a_, nullptr));
        return *this;
    }
    ~SafeArrayHolder() { Reset(); }

    SAFEARRAY* Get() const noexcept { return a_; }
    SAFEARRAY** Put() noexcept {
        Reset();
        return &a_;
    }
    [[nodiscard]] SAFEARRAY* Detach() noexcept { return std::exchange(a_, nullptr); }
    void Reset(SAFEARRAY* a = nullptr) noexcept {
        if (a_) SafeArrayDestroy(a_);
        a_ = a;
    }

  private:
    SAFEARRAY* a_ = nullptr;
};

// Keeps a safe array's data locked for access for one scope.
class SafeArrayAccess {
  public:
    explicit SafeArrayAccess(SAFEARRAY* array) : array_(array) {
        Check(SafeArrayAccessData(array_, &data_));
    }
    SafeArrayAccess(const SafeArrayAccess&) = delete;
    SafeArrayAccess& operator=(const SafeArrayAccess&) = delete;
    ~SafeArrayAccess() { SafeArrayUnaccessData(array_); }
    void* Data() const noexcept { return data_; }

  private:
    SAFEARRAY* array_;
    void* data_ = nullptr;
};

}  // namespace vrex
