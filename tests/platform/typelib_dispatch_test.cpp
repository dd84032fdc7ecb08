// Dispatch over a small library described in code: DispCallFunc with every register class,
// properties with get and put, an optional argument, and CreateStdDispatch's aggregation.
#include <gtest/gtest.h>

#include <cstring>

#include "vrex/com_ptr.h"
#include "vrex/holders.h"
#include "vrex/typelib_data.h"

namespace {

const GUID kItf = {0x5ca1ab1e, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};

struct ISample : IDispatch {
    virtual HRESULT get_Value(DOUBLE* pVal) = 0;
    virtual HRESULT put_Value(DOUBLE newVal) = 0;
    virtual HRESULT Mix(SHORT a, FLOAT b, LONGLONG c, DOUBLE d, VARIANT e, VARIANT* out) = 0;
};

vrex::ComPtr<ITypeInfo> SampleInfo() {
    vrex::TypeLibData lib;
    lib.name = u"SampleLib";
    vrex::TypeLibTypeInfo t;
    t.kind = TKIND_INTERFACE;
    t.guid = kItf;
    t.typeFlags = TYPEFLAG_FDUAL;
    t.name = u"ISample";
    vrex::TypeLibFunc get;
    get.memid = 0;
    get.invkind = INVOKE_PROPERTYGET;
    get.name = u"Value";
    get.params = {{u"pVal", PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, {VT_R8, 1, 0}}};
    vrex::TypeLibFunc put = get;
    put.invkind = INVOKE_PROPERTYPUT;
    put.params = {{u"newVal", PARAMFLAG_FIN, {VT_R8, 0, 0}}};
    vrex::TypeLibFunc mix;
    mix.memid = 5;
    mix.name = u"Mix";
    mix.params = {{u"a", PARAMFLAG_FIN, {VT_I2, 0, 0}},
                  {u"b", PARAMFLAG_FIN, {VT_R4, 0, 0}},
                  {u"c", PARAMFLAG_FIN, {VT_I8, 0, 0}},
                  {u"d", PARAMFLAG_FIN, {VT_R8, 0, 0}},
                  {u"e", PARAMFLAG_FIN | PARAMFLAG_FOPT, {VT_VARIANT, 0, 0}},
                  {u"out", PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, {VT_VARIANT, 1, 0}}};
    t.funcs = {get, put, mix};
    lib.types.push_back(t);
    vrex::ComPtr<ITypeLib> typeLib;
    EXPECT_EQ(S_OK, vrex::CreateTypeLib(lib, u"", typeLib.Put()));
    vrex::ComPtr<ITypeInfo> info;
    if (typeLib) {
        EXPECT_EQ(S_OK, typeLib->GetTypeInfoOfGuid(kItf, info.Put()));
    }
    return info;
}

class Sample : public ISample {
  public:
    DOUBLE value = 1.5;
    SHORT a = 0;
    FLOAT b = 0;
    LONGLONG c = 0;
    DOUBLE d = 0;
    VARTYPE eType = VT_EMPTY;
    SCODE eCode = 0;

    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT get_Value(DOUBLE* pVal) override {
        *pVal = value;
        return S_OK;
    }
    HRESULT put_Value(DOUBLE newVal) override {
        value = newVal;
        return newVal < 0 ? E_INVALIDARG : S_OK;
    }
    HRESULT Mix(SHORT a_, FLOAT b_, LONGLONG c_, DOUBLE d_, VARIANT e, VARIANT* out) override {
        a = a_, b = b_, c = c_, d = d_;
        eType = e.vt;
        eCode = e.scode;
        out->vt = VT_R8;
        out->dblVal = a_ + b_ + static_cast<DOUBLE>(c_) + d_;
        return S_FALSE;
    }
};

VARIANT Num(VARTYPE vt, double v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_R8;
    x.dblVal = v;
    if (vt != VT_R8) {
        EXPECT_EQ(S_OK, VariantChangeType(&x, &x, 0, vt));
    }
    return x;
}

TEST(TypelibDispatchTest, PropertyGetAndPutByPropertyPutName) {
    vrex::ComPtr<ITypeInfo> info = SampleInfo();
    ASSERT_TRUE(info);
    Sample s;
    VARIANT v = Num(VT_I4, 7);
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params = {&v, &put, 1, 1};
    EXPECT_EQ(S_OK, info->Invoke(&s, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr));
    EXPECT_EQ(7.0, s.value);
    vrex::Variant result;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    EXPECT_EQ(S_OK,
              info->Invoke(&s, 0, DISPATCH_PROPERTYGET, &none, result.Get(), nullptr, nullptr));
    EXPECT_EQ(VT_R8, result.Type());
    EXPECT_EQ(7.0, result->dblVal);
    v = Num(VT_R8, -1);
    EXCEPINFO e;
    EXPECT_EQ(DISP_E_EXCEPTION,
              info->Invoke(&s, 0, DISPATCH_PROPERTYPUT, &params, nullptr, &e, nullptr));
    EXPECT_EQ(E_INVALIDARG, e.scode);
}

TEST(TypelibDispatchTest, EveryRegisterClassAndAnOmittedOptionalArrive) {
    vrex::ComPtr<ITypeInfo> info = SampleInfo();
    ASSERT_TRUE(info);
    Sample s;
    VARIANT args[4] = {Num(VT_R8, 0.25), Num(VT_I4, 1LL << 20), Num(VT_R4, 2.5), Num(VT_I2, -3)};
    DISPPARAMS params = {args, nullptr, 4, 0};
    vrex::Variant result;
    EXPECT_EQ(S_FALSE,
              info->Invoke(&s, 5, DISPATCH_METHOD, &params, result.Get(), nullptr, nullptr));
    EXPECT_EQ(-3, s.a);
    EXPECT_EQ(2.5f, s.b);
    EXPECT_EQ(1LL << 20, s.c);
    EXPECT_EQ(0.25, s.d);
    EXPECT_EQ(VT_ERROR, s.eType);
    EXPECT_EQ(DISP_E_PARAMNOTFOUND, s.eCode);
    EXPECT_EQ(VT_R8, result.Type());
    EXPECT_EQ(-3 + 2.5 + (1 << 20) + 0.25, result->dblVal);
}

TEST(TypelibDispatchTest, DispCallFuncCallsPlainFunctionsAndRefusesWhatItCannotPass) {
    struct Local {
        static double Sum(int a, double b, float c, long long d) { return a + b + c + d; }
    };
    VARIANT a = Num(VT_I4, 2), b = Num(VT_R8, 0.5), c = Num(VT_R4, 0.25), d = Num(VT_I8, 40);
    VARIANTARG* args[] = {&a, &b, &c, &d};
    VARTYPE types[] = {VT_I4, VT_R8, VT_R4, VT_I8};
    VARIANT result;
    ASSERT_EQ(S_OK, DispCallFunc(nullptr, reinterpret_cast<ULONG_PTR>(&Local::Sum), CC_CDECL, VT_R8,
                                 4, types, args, &result));
    EXPECT_EQ(VT_R8, result.vt);
    EXPECT_EQ(42.75, result.dblVal);
    EXPECT_EQ(E_INVALIDARG, DispCallFunc(nullptr, reinterpret_cast<ULONG_PTR>(&Local::Sum),
                                         CC_PASCAL, VT_R8, 4, types, args, &result));
    VARTYPE bad[] = {VT_I4, VT_R8, VT_R4, 0x77};
    EXPECT_EQ(DISP_E_BADVARTYPE, DispCallFunc(nullptr, reinterpret_cast<ULONG_PTR>(&Local::Sum),
                                              CC_CDECL, VT_R8, 4, bad, args, &result));
    EXPECT_EQ(E_INVALIDARG, DispCallFunc(nullptr, reinterpret_cast<ULONG_PTR>(&Local::Sum),
                                         CC_CDECL, VT_R8, 4, nullptr, args, &result));
    EXPECT_EQ(E_INVALIDARG,
              DispCallFunc(nullptr, 0, CC_CDECL, VT_EMPTY, 0, nullptr, nullptr, nullptr));
    Sample s;
    EXPECT_EQ(E_INVALIDARG,
              DispCallFunc(&s, 3, CC_STDCALL, VT_HRESULT, 0, nullptr, nullptr, &result));
}

// An outer object that counts the references it is given through the aggregated dispatch.
struct Outer : IUnknown {
    IUnknown* inner = nullptr;
    int refs = 1;
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown) {
            *object = this;
            AddRef();
            return S_OK;
        }
        return inner->QueryInterface(riid, object);
    }
    ULONG AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG Release() override { return static_cast<ULONG>(--refs); }
};

TEST(TypelibDispatchTest, StandardDispatchAggregatesOnItsOuterObject) {
    vrex::ComPtr<ITypeInfo> info = SampleInfo();
    ASSERT_TRUE(info);
    Sample s;
    Outer outer;
    ASSERT_EQ(S_OK, CreateStdDispatch(&outer, &s, info.Get(), &outer.inner));
    IDispatch* d = nullptr;
    ASSERT_EQ(S_OK, outer.QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)));
    EXPECT_EQ(2, outer.refs) << "the dispatch's reference goes to the outer object";
    IUnknown* identity = nullptr;
    ASSERT_EQ(S_OK, d->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
    EXPECT_EQ(&outer, identity);
    identity->Release();
    vrex::Variant result;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    LPOLESTR name = const_cast<LPOLESTR>(u"value");
    DISPID id = -5;
    EXPECT_EQ(S_OK, d->GetIDsOfNames(IID_NULL, &name, 1, 0, &id));
    EXPECT_EQ(0, id);
    EXPECT_EQ(S_OK, d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, result.Get(), nullptr,
                              nullptr));
    EXPECT_EQ(1.5, result->dblVal);
    d->Release();
    EXPECT_EQ(1, outer.refs);
    EXPECT_EQ(0u, outer.inner->Release());

    EXPECT_EQ(E_INVALIDARG, CreateStdDispatch(nullptr, nullptr, info.Get(), &outer.inner));
    EXPECT_EQ(nullptr, outer.inner);
}

}  // namespace
