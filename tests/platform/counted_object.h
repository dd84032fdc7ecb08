// A small dispatch object for value tests: it counts its references, answers IUnknown and
// IDispatch, and returns a fixed value for its default property.
#pragma once

#include "vrex/dispatch.h"

namespace vrex_test {

class CountedObject final : public IDispatch {
  public:
    CountedObject() { VariantInit(&value_); }
    explicit CountedObject(LONG value) : CountedObject() {
        value_.vt = VT_I4;
        value_.lVal = value;
    }
    CountedObject(const CountedObject&) = delete;
    CountedObject& operator=(const CountedObject&) = delete;
    ~CountedObject() { VariantClear(&value_); }

    // References held besides the test's own (which is the count of 1 it starts with).
    ULONG Refs() const { return refs_; }
    bool dispatchable = true;

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown || (dispatchable && riid == IID_IDispatch)) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    // Never deletes: the test owns the object on its stack and checks the count at the end.
    ULONG Release() override { return --refs_; }

    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO*, UINT*) override {
        ++invocations;
        if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || value_.vt == VT_EMPTY)
            return DISP_E_MEMBERNOTFOUND;
        if (params && params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
        if (!result) return S_OK;
        VariantInit(result);
        return VariantCopy(result, &value_);
    }
    int invocations = 0;

  private:
    ULONG refs_ = 1;
    VARIANT value_;
};

}  // namespace vrex_test
