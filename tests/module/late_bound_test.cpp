// Late-bound calls of VrexLog's interfaces, answered from the VREXLOGLib type library carried by
// a module, on a small object implementing IVrexLogContent (and one implementing IVrexLogAM).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VrexLog.h"
#include "testlib/typelib_fixture.h"
#include "vrex/com_ptr.h"
#include "vrex/holders.h"
#include "vrex/typeinfo.h"

namespace {

vrex::ComPtr<ITypeInfo> InfoOf(const IID& iid) {
    return vrex_test::InfoOf(VREXLOG_TYPELIB_MODULE, iid);
}

// Records the calls that reach its method table; IDispatch answers through the type library.
class Content : public IVrexLogContent {
  public:
    explicit Content(vrex::ComPtr<ITypeInfo> info) : info_(std::move(info)) {}
    std::vector<std::string> calls;
    LONG lastItem = -1;
    HRESULT failWith = S_OK;

    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override { return info_.CopyTo(info); }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return DispGetIDsOfNames(info_.Get(), names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, UINT* argErr) override {
        return DispInvoke(this, info_.Get(), id, flags, params, result, excepInfo, argErr);
    }

    HRESULT get_Count(LONG* pVal) override {
        calls.push_back("Count");
        if (failWith) return failWith;
        *pVal = 3;
        return S_OK;
    }
    HRESULT ReadLogRecord(LONG Item, BSTR* pUser, BSTR* pDictUUID, DATE* pDate, BSTR* pSDescription,
                          BSTR* pFDescription, tagVorexLog_ActionType* pType,
                          VARIANT* pData) override {
        calls.push_back("ReadLogRecord");
        lastItem = Item;
        if (failWith) return failWith;
        if (!pUser || !pDictUUID || !pDate || !pSDescription || !pFDescription || !pType || !pData)
            return E_POINTER;
        *pUser = SysAllocString(u"anna");
        *pDictUUID = SysAllocString(u"{dict}");
        *pDate = 45000.25;
        *pSDescription = SysAllocString(u"short");
        *pFDescription = SysAllocString(u"full");
        *pType = VLAT_DELETE;
        pData->vt = VT_I4;
        pData->lVal = Item * 10;
        return S_OK;
    }
    HRESULT DeleteRecord(LONG Item) override {
        calls.push_back("DeleteRecord");
        lastItem = Item;
        return failWith;
    }
    HRESULT ClearLog() override {
        calls.push_back("ClearLog");
        return failWith;
    }

  private:
    vrex::ComPtr<ITypeInfo> info_;
};

DISPID IdOf(IDispatch* d, const char16_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 12345;
    EXPECT_EQ(S_OK, d->GetIDsOfNames(IID_NULL, names, 1, LCID_EN_US, &id)) << "name";
    return id;
}

// The out arguments of ReadLogRecord, as a script host passes them: references to its variables.
struct ReadArgs {
    vrex::BStr user, dict, sdesc, fdesc;
    DATE date = 0;
    LONG type = -1;
    vrex::Variant data;
    VARIANT args[8];
    void Fill(const VARIANT& item) {
        VARTYPE vts[] = {VT_BSTR, VT_BSTR, VT_DATE, VT_BSTR, VT_BSTR, VT_I4, VT_VARIANT};
        void* refs[] = {user.Put(), dict.Put(), &date, sdesc.Put(), fdesc.Put(), &type, data.Get()};
        args[7] = item;  // reverse order: the first parameter is the last argument
        for (int i = 0; i < 7; ++i) {
            VariantInit(&args[6 - i]);
            args[6 - i].vt = VT_BYREF | vts[i];
            args[6 - i].byref = refs[i];
        }
    }
};

TEST(LateBoundTest, CountAsPropertyAndReadLogRecordByNameReachTheTableMethods) {
    Content c(InfoOf(IID_IVrexLogContent));
    IDispatch* d = &c;
    DISPID count = IdOf(d, u"count");
    EXPECT_EQ(1, count);
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    vrex::Variant result;
    EXPECT_EQ(S_OK, d->Invoke(count, IID_NULL, LCID_EN_US, DISPATCH_PROPERTYGET | DISPATCH_METHOD,
                              &none, result.Get(), nullptr, nullptr));
    EXPECT_EQ(VT_I4, result.Type());
    EXPECT_EQ(3, result->lVal);

    DISPID read = IdOf(d, u"READLOGRECORD");
    EXPECT_EQ(2, read);
    ReadArgs a;
    VARIANT item;
    VariantInit(&item);
    item.vt = VT_I4;
    item.lVal = 2;
    a.Fill(item);
    DISPPARAMS params = {a.args, nullptr, 8, 0};
    result.Clear();
    EXPECT_EQ(S_OK, d->Invoke(read, IID_NULL, LCID_EN_US, DISPATCH_METHOD, &params, result.Get(),
                              nullptr, nullptr));
    EXPECT_EQ(VT_EMPTY, result.Type());
    EXPECT_EQ(2, c.lastItem);
    EXPECT_EQ(u"anna", a.user.View());
    EXPECT_EQ(u"{dict}", a.dict.View());
    EXPECT_EQ(45000.25, a.date);
    EXPECT_EQ(u"short", a.sdesc.View());
    EXPECT_EQ(u"full", a.fdesc.View());
    EXPECT_EQ(VLAT_DELETE, a.type);
    EXPECT_EQ(VT_I4, a.data.Type());
    EXPECT_EQ(20, a.data->lVal);
    EXPECT_EQ((std::vector<std::string>{"Count", "ReadLogRecord"}), c.calls);
}

TEST(LateBoundTest, NamesAndParameterNamesMatchInAnyCase) {
    vrex::ComPtr<ITypeInfo> info = InfoOf(IID_IVrexLogContent);
    ASSERT_TRUE(info);
    const char16_t* names[] = {u"rEaDlOgReCoRd", u"PDATA", u"item", u"pType", u"nosuch"};
    DISPID ids[5];
    EXPECT_EQ(DISP_E_UNKNOWNNAME, info->GetIDsOfNames(const_cast<LPOLESTR*>(names), 5,
                                                      reinterpret_cast<MEMBERID*>(ids)));
    EXPECT_EQ(2, ids[0]);
    EXPECT_EQ(7, ids[1]);
    EXPECT_EQ(0, ids[2]);
    EXPECT_EQ(6, ids[3]);
    EXPECT_EQ(DISPID_UNKNOWN, ids[4]);
    EXPECT_EQ(S_OK, info->GetIDsOfNames(const_cast<LPOLESTR*>(names), 4, ids));

    const char16_t* unknown[] = {u"Counts", u"pVal"};
    EXPECT_EQ(DISP_E_UNKNOWNNAME, info->GetIDsOfNames(const_cast<LPOLESTR*>(unknown), 2, ids));
    EXPECT_EQ(DISPID_UNKNOWN, ids[0]);
    EXPECT_EQ(DISPID_UNKNOWN, ids[1]);

    // A retval is no argument and has no name to pass.
    const char16_t* retval[] = {u"count", u"pVal"};
    EXPECT_EQ(DISP_E_UNKNOWNNAME, info->GetIDsOfNames(const_cast<LPOLESTR*>(retval), 2, ids));
    EXPECT_EQ(1, ids[0]);

    vrex::ComPtr<ITypeInfo> root = InfoOf(IID_IVrexLog);
    const char16_t* root_names[] = {u"actionman", u"dirid", u"USER"};
    EXPECT_EQ(S_OK, root->GetIDsOfNames(const_cast<LPOLESTR*>(root_names), 3, ids));
    EXPECT_EQ(1, ids[0]);
    EXPECT_EQ(1, ids[1]);
    EXPECT_EQ(0, ids[2]);
    const char16_t* am_names[] = {u"addlogrecord", u"data", u"sdescription"};
    EXPECT_EQ(S_OK, InfoOf(IID_IVrexLogAM)->GetIDsOfNames(const_cast<LPOLESTR*>(am_names), 3, ids));
    EXPECT_EQ(1, ids[0]);
    EXPECT_EQ(4, ids[1]);
    EXPECT_EQ(2, ids[2]);
}

TEST(LateBoundTest, StringItemIsCoercedAndNamedArgumentsGoByPosition) {
    Content c(InfoOf(IID_IVrexLogContent));
    IDispatch* d = &c;
    vrex::BStr three(u"3");
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = three.Get();
    DISPPARAMS params = {&arg, nullptr, 1, 0};
    EXPECT_EQ(S_OK, d->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr));
    EXPECT_EQ(3, c.lastItem);
    EXPECT_EQ(VT_BSTR, arg.vt) << "the caller's argument is left as it was";

    // ReadLogRecord with every argument named, in a scrambled order.
    ReadArgs a;
    VARIANT item;
    VariantInit(&item);
    item.vt = VT_I2;
    item.iVal = 1;
    a.Fill(item);
    DISPID named[8];
    VARIANT scrambled[8];
    for (int k = 0; k < 8; ++k) {
        int position = (k * 3) % 8;  // parameter position; arguments are reversed in Fill
        scrambled[k] = a.args[7 - position];
        named[k] = position;
    }
    DISPPARAMS byName = {scrambled, named, 8, 8};
    EXPECT_EQ(S_OK, d->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &byName, nullptr, nullptr, nullptr));
    EXPECT_EQ(1, c.lastItem);
    EXPECT_EQ(u"anna", a.user.View());
    EXPECT_EQ(10, a.data->lVal);
}

TEST(LateBoundTest, MethodFailureComesBackAsExceptionOrAsItself) {
    Content c(InfoOf(IID_IVrexLogContent));
    IDispatch* d = &c;
    c.failWith = E_ABORT;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    EXCEPINFO info;
    vrex::Variant result;
    EXPECT_EQ(DISP_E_EXCEPTION,
              d->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, result.Get(), &info, nullptr));
    EXPECT_EQ(E_ABORT, info.scode);
    EXPECT_EQ(VT_EMPTY, result.Type());
    EXPECT_EQ(E_ABORT,
              d->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr));
    EXPECT_EQ((std::vector<std::string>{"Count", "ClearLog"}), c.calls);
}

TEST(LateBoundTest, BadCallsGetTheirCodeAndNeverReachTheMethod) {
    Content c(InfoOf(IID_IVrexLogContent));
    IDispatch* d = &c;
    VARIANT args[9];
    for (VARIANT& v : args) {
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = 1;
    }
    VARIANT text;
    VariantInit(&text);
    vrex::BStr word(u"three");
    text.vt = VT_BSTR;
    text.bstrVal = word.Get();
    VARIANT byValueOut[8];
    for (VARIANT& v : byValueOut) v = args[0];  // out parameters given by value
    DISPID badName = 9, repeated[2] = {0, 0}, negative = -7;
    LONG item = 0;
    VARIANT refItem;
    VariantInit(&refItem);
    refItem.vt = VT_BYREF | VT_I4;
    refItem.plVal = &item;
    VARIANT nullRefVariant;
    VariantInit(&nullRefVariant);
    nullRefVariant.vt = VT_BYREF | VT_VARIANT;
    nullRefVariant.pvarVal = nullptr;
    struct Case {
        const char* what;
        DISPID id;
        WORD flags;
        DISPPARAMS params;
        HRESULT expected;
        UINT argErr;
    } cases[] = {
        {"unknown member", 99, DISPATCH_METHOD, {nullptr, nullptr, 0, 0}, DISP_E_MEMBERNOTFOUND, 0},
        {"method called as property put",
         4,
         DISPATCH_PROPERTYPUT,
         {args, nullptr, 1, 0},
         DISP_E_MEMBERNOTFOUND,
         0},
        {"property called as method only",
         1,
         DISPATCH_METHOD,
         {nullptr, nullptr, 0, 0},
         DISP_E_MEMBERNOTFOUND,
         0},
        {"no flags", 4, 0, {nullptr, nullptr, 0, 0}, E_INVALIDARG, 0},
        {"too many arguments", 3, DISPATCH_METHOD, {args, nullptr, 2, 0}, DISP_E_BADPARAMCOUNT, 0},
        {"far too many arguments",
         2,
         DISPATCH_METHOD,
         {args, nullptr, 9, 0},
         DISP_E_BADPARAMCOUNT,
         0},
        {"missing argument",
         3,
         DISPATCH_METHOD,
         {nullptr, nullptr, 0, 0},
         DISP_E_PARAMNOTOPTIONAL,
         0},
        {"null argument array", 3, DISPATCH_METHOD, {nullptr, nullptr, 1, 0}, E_INVALIDARG, 0},
        {"null name array", 3, DISPATCH_METHOD, {args, nullptr, 1, 1}, E_INVALIDARG, 0},
        {"more names than arguments", 3, DISPATCH_METHOD, {args, &badName, 0, 1}, E_INVALIDARG, 0},
        {"unknown parameter id",
         3,
         DISPATCH_METHOD,
         {args, &badName, 1, 1},
         DISP_E_PARAMNOTFOUND,
         0},
        {"negative parameter id",
         3,
         DISPATCH_METHOD,
         {args, &negative, 1, 1},
         DISP_E_PARAMNOTFOUND,
         0},
        {"parameter named twice",
         2,
         DISPATCH_METHOD,
         {args, repeated, 2, 2},
         DISP_E_PARAMNOTFOUND,
         1},
        {"text that is no number",
         3,
         DISPATCH_METHOD,
         {&text, nullptr, 1, 0},
         DISP_E_TYPEMISMATCH,
         0},
        {"outs by value", 2, DISPATCH_METHOD, {byValueOut, nullptr, 8, 0}, DISP_E_TYPEMISMATCH, 6},
        {"null variant reference",
         3,
         DISPATCH_METHOD,
         {&nullRefVariant, nullptr, 1, 0},
         DISP_E_TYPEMISMATCH,
         0},
    };
    for (const Case& k : cases) {
        DISPPARAMS params = k.params;
        UINT argErr = 777;
        EXPECT_EQ(k.expected,
                  d->Invoke(k.id, IID_NULL, 0, k.flags, &params, nullptr, nullptr, &argErr))
            << k.what;
        if (k.expected == DISP_E_TYPEMISMATCH || k.expected == DISP_E_PARAMNOTFOUND) {
            EXPECT_EQ(k.argErr, argErr) << k.what;
        }
    }
    EXPECT_EQ(E_INVALIDARG,
              d->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(c.calls.empty());

    // An in argument given by reference is read through it.
    item = 5;
    DISPPARAMS byRef = {&refItem, nullptr, 1, 0};
    EXPECT_EQ(S_OK, d->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &byRef, nullptr, nullptr, nullptr));
    EXPECT_EQ(5, c.lastItem);
}

class ActionManager : public IVrexLogAM {
  public:
    std::u16string dict, sdesc, fdesc;
    LONG type = -1;
    VARIANT data{};
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT AddLogRecord(BSTR DictUUID, tagVorexLog_ActionType Type, BSTR SDescription,
                         BSTR FDescription, VARIANT Data) override {
        dict = DictUUID ? DictUUID : u"<null>";
        sdesc = SDescription ? SDescription : u"<null>";
        fdesc = FDescription ? FDescription : u"<null>";
        type = Type;
        data = Data;
        return S_OK;
    }
};

TEST(LateBoundTest, ValueByValueAndEnumReachAddLogRecord) {
    vrex::ComPtr<ITypeInfo> info = InfoOf(IID_IVrexLogAM);
    ASSERT_TRUE(info);
    ActionManager am;
    vrex::BStr dict(u"{d}"), s(u"s"), f(u"f");
    SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, 3);
    ASSERT_NE(nullptr, bytes);
    VARIANT args[5];
    for (VARIANT& v : args) VariantInit(&v);
    args[4].vt = VT_BSTR, args[4].bstrVal = dict.Get();
    args[3].vt = VT_R8, args[3].dblVal = 7.0;  // coerced to the enum's long
    args[2].vt = VT_BSTR, args[2].bstrVal = s.Get();
    args[1].vt = VT_NULL;  // not coercible to a text
    args[0].vt = VT_ARRAY | VT_UI1, args[0].parray = bytes;
    DISPPARAMS params = {args, nullptr, 5, 0};
    UINT argErr = 0;
    EXPECT_EQ(DISP_E_TYPEMISMATCH,
              info->Invoke(&am, 1, DISPATCH_METHOD, &params, nullptr, nullptr, &argErr));
    EXPECT_EQ(1u, argErr);
    args[1].vt = VT_BSTR, args[1].bstrVal = f.Get();
    EXPECT_EQ(S_OK, info->Invoke(&am, 1, DISPATCH_METHOD, &params, nullptr, nullptr, &argErr));
    EXPECT_EQ(u"{d}", am.dict);
    EXPECT_EQ(7, am.type);
    EXPECT_EQ(u"s", am.sdesc);
    EXPECT_EQ(u"f", am.fdesc);
    EXPECT_EQ(VT_ARRAY | VT_UI1, am.data.vt);
    EXPECT_EQ(bytes, am.data.parray) << "the value arrives as the caller passed it";
    SafeArrayDestroy(bytes);
}

}  // namespace
