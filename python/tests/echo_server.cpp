// An in-process server for the bridge's tests: one class, VrexEcho, late-bound only (it has no
// type information), whose methods hand back what they are given, so that every value the
// bridge carries can be sent out and read back.
//
//   Echo(value)               the value itself (a copy)
//   Rebase(array, lowerBound) a copy of a one-dimensional safe array with another lower bound
//   Fail(status, text)        fails with DISP_E_EXCEPTION: source "VrexEcho", the text, the status
//   CallOnThread(object, name or slot, number)
//                             on a thread of its own, calls the object's method of that name
//                             through IDispatch::Invoke, or the method in that slot of its table
//                             as HRESULT(LONG), with the number; returns what the call returned
#include <atomic>
#include <cstring>
#include <string_view>
#include <thread>

#include "vrex/dispatch.h"
#include "vrex/holders.h"
#include "vrex/object.h"

namespace {

// {5D0A1C6E-3B7F-4E21-9C55-6A2B8E4F0D13}
constexpr CLSID kClsidEcho = {
    0x5D0A1C6E, 0x3B7F, 0x4E21, {0x9C, 0x55, 0x6A, 0x2B, 0x8E, 0x4F, 0x0D, 0x13}};

std::atomic<long> g_live{0};

bool SameName(const OLECHAR* a, std::u16string_view b) {
    std::u16string_view x(a);
    if (x.size() != b.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
        if (lower(x[i]) != lower(b[i])) return false;
    }
    return true;
}

class Echo : public vrex::ObjectRoot, public IDispatch {
  public:
    VREX_BEGIN_INTERFACE_MAP(Echo)
    VREX_INTERFACE_ENTRY(IDispatch)
    VREX_END_INTERFACE_MAP()

    static void ObjectCreated() { ++g_live; }
    static void ObjectDestroyed() { --g_live; }

    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return DISP_E_BADINDEX;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (!names || !ids || count != 1) return E_INVALIDARG;
        static constexpr std::u16string_view kNames[] = {u"Echo", u"Rebase", u"Fail",
                                                         u"CallOnThread"};
        for (DISPID i = 0; i < 4; ++i)
            if (SameName(names[0], kNames[i])) {
                ids[0] = i + 1;
                return S_OK;
            }
        ids[0] = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* argErr) override {
        if (!params) return E_INVALIDARG;
        const UINT n = params->cArgs;
        auto arg = [&](UINT i) -> VARIANT& { return params->rgvarg[n - 1 - i]; };
        switch (id) {
            case 1:
                if (n != 1) return DISP_E_BADPARAMCOUNT;
                return result ? VariantCopyInd(result, &arg(0)) : S_OK;
            case 2: {
                if (n != 2) return DISP_E_BADPARAMCOUNT;
                if (!(arg(0).vt & VT_ARRAY) || SafeArrayGetDim(arg(0).parray) != 1) {
                    if (argErr) *argErr = n - 1;
                    return DISP_E_TYPEMISMATCH;
                }
                if (arg(1).vt != VT_I4) {
                    if (argErr) *argErr = n - 2;
                    return DISP_E_TYPEMISMATCH;
                }
                SAFEARRAY* copy = nullptr;
                HRESULT hr = SafeArrayCopy(arg(0).parray, &copy);
                if (FAILED(hr)) return hr;
                copy->rgsabound[0].lLbound = arg(1).lVal;
                if (!result) return SafeArrayDestroy(copy);
                VariantInit(result);
                result->vt = arg(0).vt;
                result->parray = copy;
                return S_OK;
            }
            case 3:
                if (n != 2 || arg(0).vt != VT_I4 || arg(1).vt != VT_BSTR) return E_INVALIDARG;
                if (excep) {
                    std::memset(excep, 0, sizeof *excep);
                    excep->bstrSource = SysAllocString(u"VrexEcho");
                    excep->bstrDescription = SysAllocString(arg(1).bstrVal);
                    excep->scode = arg(0).lVal;
                }
                return DISP_E_EXCEPTION;
            case 4: {
                if (n != 3 || arg(0).vt != VT_DISPATCH || !arg(0).pdispVal || arg(2).vt != VT_I4)
                    return E_INVALIDARG;
                IDispatch* target = arg(0).pdispVal;
                const VARIANT what = arg(1);
                const LONG number = arg(2).lVal;
                if (what.vt != VT_BSTR && what.vt != VT_I4) return E_INVALIDARG;
                HRESULT called = E_UNEXPECTED;
                std::thread caller([&] { called = CallOn(target, what, number); });
                caller.join();
                if (result) {
                    VariantInit(result);
                    result->vt = VT_I4;
                    result->lVal = called;
                }
                return S_OK;
            }
        }
        return DISP_E_MEMBERNOTFOUND;
    }

  private:
    static HRESULT CallOn(IDispatch* target, const VARIANT& what, LONG number) {
        if (what.vt == VT_I4) {
            using Method = HRESULT (*)(IDispatch*, LONG);
            void** table = *reinterpret_cast<void***>(target);
            return reinterpret_cast<Method>(table[what.lVal])(target, number);
        }
        LPOLESTR names[1] = {what.bstrVal};
        DISPID id = DISPID_UNKNOWN;
        HRESULT hr = target->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (FAILED(hr)) return hr;
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_I4;
        value.lVal = number;
        DISPPARAMS params{&value, nullptr, 1, 0};
        return target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr,
                              nullptr, nullptr);
    }
};

class Factory : public vrex::ObjectRoot, public IClassFactory {
  public:
    VREX_BEGIN_INTERFACE_MAP(Factory)
    VREX_INTERFACE_ENTRY(IClassFactory)
    VREX_END_INTERFACE_MAP()

    // A client's reference on the factory keeps the library, as in a real server.
    static void ObjectCreated() { ++g_live; }
    static void ObjectDestroyed() { --g_live; }

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return vrex::ComObject<Echo>::CreateAndQuery(riid, object);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock)
            ++g_live;
        else
            --g_live;
        return S_OK;
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid,
                                                                            REFIID riid,
                                                                            void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(clsid == kClsidEcho)) return CLASS_E_CLASSNOTAVAILABLE;
    return vrex::ComObject<Factory>::CreateAndQuery(riid, object);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return g_live.load() == 0 ? S_OK : S_FALSE;
}
