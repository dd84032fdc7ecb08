// DispGetIDsOfNames, DispInvoke and CreateStdDispatch: dispatch over a given ITypeInfo.
#include <atomic>
#include <new>

#include "vrex/com_ptr.h"
#include "vrex/typeinfo.h"

HRESULT DispGetIDsOfNames(ITypeInfo* info, LPOLESTR* names, UINT count, DISPID* ids) noexcept {
    if (!info) return E_INVALIDARG;
    return info->GetIDsOfNames(names, count, ids);
}

HRESULT DispInvoke(void* instance, ITypeInfo* info, DISPID id, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) noexcept {
    if (!info) return E_INVALIDARG;
    return info->Invoke(instance, id, flags, params, result, excepInfo, argErr);
}

namespace {

// The standard dispatch object: an IDispatch whose IUnknown calls go to the controlling outer
// object (itself when there is none), and a separate inner IUnknown that owns the count.
class StdDispatch final : public IDispatch {
  public:
    StdDispatch(IUnknown* outer, void* instance, ITypeInfo* info)
        : outer_(outer ? outer : &inner_), instance_(instance), info_(info) {
        inner_.self = this;
    }

    IUnknown* InnerUnknown() { return &inner_; }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return outer_->QueryInterface(riid, object);
    }
    ULONG AddRef() override { return outer_->AddRef(); }
    ULONG Release() override { return outer_->Release(); }

    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        return info_.CopyTo(info);
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        return DispGetIDsOfNames(info_.Get(), names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, UINT* argErr) override {
        if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        return DispInvoke(instance_, info_.Get(), id, flags, params, result, excepInfo, argErr);
    }

  private:
    struct InnerPart final : IUnknown {
        StdDispatch* self = nullptr;
        std::atomic<ULONG> refs{0};
        HRESULT QueryInterface(REFIID riid, void** object) override {
            if (!object) return E_POINTER;
            *object = nullptr;
            if (riid == IID_IUnknown)
                *object = static_cast<IUnknown*>(this);
            else if (riid == IID_IDispatch)
                *object = static_cast<IDispatch*>(self);
            else
                return E_NOINTERFACE;
            static_cast<IUnknown*>(*object)->AddRef();
            return S_OK;
        }
        ULONG AddRef() override { return refs.fetch_add(1, std::memory_order_relaxed) + 1; }
        ULONG Release() override {
            ULONG n = refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
            if (n == 0) delete self;
            return n;
        }
    };

    InnerPart inner_;
    IUnknown* outer_;
    void* instance_;
    vrex::ComPtr<ITypeInfo> info_;
};

}  // namespace

HRESULT CreateStdDispatch(IUnknown* outer, void* instance, ITypeInfo* info,
                          IUnknown** inner) noexcept {
    if (!inner) return E_INVALIDARG;
    *inner = nullptr;
    if (!instance || !info) return E_INVALIDARG;
    StdDispatch* object = new (std::nothrow) StdDispatch(outer, instance, info);
    if (!object) return E_OUTOFMEMORY;
    *inner = object->InnerUnknown();
    (*inner)->AddRef();
    return S_OK;
}
