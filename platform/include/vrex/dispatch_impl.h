// DispatchImpl<Itf>: the four IDispatch methods of a dual interface, answered from the
// registered type library through the platform's ITypeInfo::Invoke.
//
//   class CThing : public vrex::ObjectRoot,
//                  public vrex::DispatchImpl<IThing, &LIBID_ThingLib> { ... };
//
// The type information is loaded on first use (LoadRegTypeLib, then GetTypeInfoOfGuid for the
// interface) and kept in this module until it unloads or ReleaseCachedTypeInfo() is called; a
// failed load is not remembered, so a library registered later is found.
#pragma once

#include <mutex>

#include "vrex/com_ptr.h"
#include "vrex/typeinfo.h"

namespace vrex {

class TypeInfoHolder {
  public:
    TypeInfoHolder(const GUID* libid, WORD major, WORD minor, const IID* iid) noexcept
        : libid_(libid), major_(major), minor_(minor), iid_(iid) {
        std::lock_guard<std::mutex> hold(ListMutex());
        next_ = List();
        List() = this;
    }
    ~TypeInfoHolder() {
        std::lock_guard<std::mutex> hold(ListMutex());
        for (TypeInfoHolder** at = &List(); *at; at = &(*at)->next_)
            if (*at == this) {
                *at = next_;
                break;
            }
    }
    TypeInfoHolder(const TypeInfoHolder&) = delete;
    TypeInfoHolder& operator=(const TypeInfoHolder&) = delete;

    HRESULT Get(ITypeInfo** out) noexcept {
        if (!out) return E_POINTER;
        *out = nullptr;
        std::lock_guard<std::mutex> hold(mutex_);
        if (!info_) {
            ComPtr<ITypeLib> lib;
            HRESULT hr = LoadRegTypeLib(*libid_, major_, minor_, LOCALE_NEUTRAL, lib.Put());
            if (FAILED(hr)) return hr;
            hr = lib->GetTypeInfoOfGuid(*iid_, info_.Put());
            if (FAILED(hr)) return hr;
        }
        return info_.CopyTo(out);
    }
    void Reset() noexcept {
        ComPtr<ITypeInfo> old;
        std::lock_guard<std::mutex> hold(mutex_);
        old.Swap(info_);
    }

    // Drops every cached ITypeInfo of this module (its end hook calls it at unload).
    static void ReleaseAll() noexcept {
        std::lock_guard<std::mutex> hold(ListMutex());
        for (TypeInfoHolder* h = List(); h; h = h->next_) h->Reset();
    }

  private:
    static TypeInfoHolder*& List() {
        static TypeInfoHolder* first = nullptr;
        return first;
    }
    static std::mutex& ListMutex() {
        static std::mutex m;
        return m;
    }

    const GUID* libid_;
    WORD major_, minor_;
    const IID* iid_;
    std::mutex mutex_;
    ComPtr<ITypeInfo> info_;
    TypeInfoHolder* next_ = nullptr;
};

inline void ReleaseCachedTypeInfo() noexcept {
    TypeInfoHolder::ReleaseAll();
}

template <class Itf, const GUID* Libid, WORD Major = 1, WORD Minor = 0>
class DispatchImpl : public Itf {
  public:
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        return Holder().Get(info);
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        ComPtr<ITypeInfo> info;
        HRESULT hr = Holder().Get(info.Put());
        if (FAILED(hr)) return hr;
        return info->GetIDsOfNames(names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, UINT* argErr) override {
        if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        ComPtr<ITypeInfo> info;
        HRESULT hr = Holder().Get(info.Put());
        if (FAILED(hr)) return hr;
        return info->Invoke(static_cast<Itf*>(this), id, flags, params, result, excepInfo, argErr);
    }

    static TypeInfoHolder& Holder() {
        static TypeInfoHolder holder(Libid, Major, Minor, &IidOf<Itf>());
        return holder;
    }
};

}  // namespace vrex
