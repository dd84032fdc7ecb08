// The contract's method tables as a client of another compiler sees them: each method is called
// by its slot number through the raw table, with the object as the first argument.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "VrexLog.h"

namespace {

// The n-th slot (1-based, as the contract counts) of an interface's table, as a C function.
template <class Fn>
Fn Slot(void* itf, int n) {
    void** table = *static_cast<void***>(itf);
    return reinterpret_cast<Fn>(table[n - 1]);
}

// Records which method ran and with what; the IUnknown and IDispatch slots answer distinctly so
// that a shifted table shows.
template <class Itf>
struct Recorder : Itf {
    std::string call;
    HRESULT QueryInterface(REFIID, void**) override { return Mark("QueryInterface", 0x101); }
    ULONG AddRef() override { return static_cast<ULONG>(Mark("AddRef", 0x102)); }
    ULONG Release() override { return static_cast<ULONG>(Mark("Release", 0x103)); }
    HRESULT GetTypeInfoCount(UINT*) override { return Mark("GetTypeInfoCount", 0x104); }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return Mark("GetTypeInfo", 0x105); }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return Mark("GetIDsOfNames", 0x106);
    }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return Mark("Invoke", 0x107);
    }
    HRESULT Mark(const std::string& name, HRESULT hr) {
        call = name;
        return hr;
    }
};

using Fn0 = HRESULT (*)(void*);
using FnP = HRESULT (*)(void*, void*);

template <class Itf>
void ExpectBaseSlots(Recorder<Itf>& r) {
    EXPECT_EQ(0x101, Slot<HRESULT (*)(void*, REFIID, void**)>(&r, 1)(&r, IID_IUnknown, nullptr));
    EXPECT_EQ(0x102u, Slot<ULONG (*)(void*)>(&r, 2)(&r));
    EXPECT_EQ(0x103u, Slot<ULONG (*)(void*)>(&r, 3)(&r));
    EXPECT_EQ(0x104, Slot<FnP>(&r, 4)(&r, nullptr));
    EXPECT_EQ(0x105, Slot<HRESULT (*)(void*, UINT, LCID, void*)>(&r, 5)(&r, 0, 0, nullptr));
    EXPECT_EQ("GetTypeInfo", r.call);
    EXPECT_EQ(0x106, Slot<HRESULT (*)(void*, REFIID, void*, UINT, LCID, void*)>(&r, 6)(
                         &r, IID_NULL, nullptr, 0, 0, nullptr));
    EXPECT_EQ(0x107,
              Slot<HRESULT (*)(void*, DISPID, REFIID, LCID, WORD, void*, void*, void*, void*)>(
                  &r, 7)(&r, 0, IID_NULL, 0, 0, nullptr, nullptr, nullptr, nullptr));
}

std::u16string Text(BSTR s) {
    return s ? std::u16string(s) : std::u16string(u"<null>");
}

OLECHAR kUser[] = u"anna";
OLECHAR kDict[] = u"{dict}";
OLECHAR kShort[] = u"short";
OLECHAR kFull[] = u"full";

struct Root : Recorder<IVrexLog> {
    std::u16string text;
    LONG dir = 0;
    HRESULT get_ActionMan(BSTR User, LONG DirID, IVrexLogAM** pVal) override {
        text = Text(User), dir = DirID;
        *pVal = reinterpret_cast<IVrexLogAM*>(this);
        return Mark("ActionMan", 8);
    }
    HRESULT get_DictionaryLog(LONG DirID, BSTR DictUUID, IVrexLogContent** pVal) override {
        text = Text(DictUUID), dir = DirID;
        *pVal = nullptr;
        return Mark("DictionaryLog", 9);
    }
    HRESULT DestroyDictionaryLog(LONG DirID, BSTR DictUUID) override {
        text = Text(DictUUID), dir = DirID;
        return Mark("DestroyDictionaryLog", 10);
    }
};

TEST(ContractSlotsTest, RootMethodsSitInSlotsEightToTen) {
    Root r;
    ExpectBaseSlots(r);
    void* out = nullptr;
    EXPECT_EQ(8, Slot<HRESULT (*)(void*, BSTR, LONG, void**)>(&r, 8)(&r, kUser, -7, &out));
    EXPECT_EQ("ActionMan", r.call);
    EXPECT_EQ(u"anna", r.text);
    EXPECT_EQ(-7, r.dir);
    EXPECT_EQ(static_cast<void*>(&r), out);
    EXPECT_EQ(9, Slot<HRESULT (*)(void*, LONG, BSTR, void**)>(&r, 9)(&r, 42, kDict, &out));
    EXPECT_EQ("DictionaryLog", r.call);
    EXPECT_EQ(u"{dict}", r.text);
    EXPECT_EQ(42, r.dir);
    EXPECT_EQ(10, Slot<HRESULT (*)(void*, LONG, BSTR)>(&r, 10)(&r, 3, nullptr));
    EXPECT_EQ("DestroyDictionaryLog", r.call);
    EXPECT_EQ(u"<null>", r.text);
    EXPECT_EQ(3, r.dir);
}

struct ActionManager : Recorder<IVrexLogAM> {
    std::u16string dict, sdesc, fdesc;
    LONG type = 0;
    VARIANT data{};
    HRESULT AddLogRecord(BSTR DictUUID, tagVorexLog_ActionType Type, BSTR SDescription,
                         BSTR FDescription, VARIANT Data) override {
        dict = Text(DictUUID), sdesc = Text(SDescription), fdesc = Text(FDescription);
        type = Type;
        data = Data;
        return Mark("AddLogRecord", 8);
    }
};

TEST(ContractSlotsTest, AddLogRecordTakesTheValueByValueInSlotEight) {
    ActionManager am;
    ExpectBaseSlots(am);
    VARIANT v;
    std::memset(&v, 0, sizeof v);
    v.vt = VT_I4;
    v.wReserved1 = 0x1234;
    v.lVal = 0x5a5a5a5a;
    // An action type outside the enumeration passes unchanged.
    EXPECT_EQ(8, Slot<HRESULT (*)(void*, BSTR, LONG, BSTR, BSTR, VARIANT)>(&am, 8)(
                     &am, kDict, 77, kShort, kFull, v));
    EXPECT_EQ("AddLogRecord", am.call);
    EXPECT_EQ(u"{dict}", am.dict);
    EXPECT_EQ(77, am.type);
    EXPECT_EQ(u"short", am.sdesc);
    EXPECT_EQ(u"full", am.fdesc);
    EXPECT_EQ(0, std::memcmp(&v, &am.data, sizeof v));
}

struct Content : Recorder<IVrexLogContent> {
    LONG item = 0;
    HRESULT get_Count(LONG* pVal) override {
        *pVal = 5;
        return Mark("Count", 8);
    }
    HRESULT ReadLogRecord(LONG Item, BSTR* pUser, BSTR* pDictUUID, DATE* pDate, BSTR* pSDescription,
                          BSTR* pFDescription, tagVorexLog_ActionType* pType,
                          VARIANT* pData) override {
        item = Item;
        *pUser = kUser;
        *pDictUUID = kDict;
        *pDate = 36526.5;
        *pSDescription = kShort;
        *pFDescription = kFull;
        *pType = VLAT_DELETE;
        pData->vt = VT_I4;
        pData->lVal = Item * 2;
        return Mark("ReadLogRecord", 9);
    }
    HRESULT DeleteRecord(LONG Item) override {
        item = Item;
        return Mark("DeleteRecord", 10);
    }
    HRESULT ClearLog() override { return Mark("ClearLog", 11); }
};

TEST(ContractSlotsTest, ContentMethodsSitInSlotsEightToEleven) {
    Content c;
    ExpectBaseSlots(c);
    LONG count = 0;
    EXPECT_EQ(8, Slot<HRESULT (*)(void*, LONG*)>(&c, 8)(&c, &count));
    EXPECT_EQ(5, count);
    BSTR user = nullptr, dict = nullptr, sdesc = nullptr, fdesc = nullptr;
    DATE date = 0;
    LONG type = -1;
    VARIANT data{};
    EXPECT_EQ(9, Slot<HRESULT (*)(void*, LONG, BSTR*, BSTR*, DATE*, BSTR*, BSTR*, LONG*, VARIANT*)>(
                     &c, 9)(&c, 4, &user, &dict, &date, &sdesc, &fdesc, &type, &data));
    EXPECT_EQ("ReadLogRecord", c.call);
    EXPECT_EQ(4, c.item);
    EXPECT_EQ(u"anna", Text(user));
    EXPECT_EQ(u"{dict}", Text(dict));
    EXPECT_EQ(36526.5, date);
    EXPECT_EQ(u"short", Text(sdesc));
    EXPECT_EQ(u"full", Text(fdesc));
    EXPECT_EQ(1, type);
    EXPECT_EQ(VT_I4, data.vt);
    EXPECT_EQ(8, data.lVal);
    EXPECT_EQ(10, Slot<HRESULT (*)(void*, LONG)>(&c, 10)(&c, -1));
    EXPECT_EQ("DeleteRecord", c.call);
    EXPECT_EQ(-1, c.item);
    EXPECT_EQ(11, Slot<Fn0>(&c, 11)(&c));
    EXPECT_EQ("ClearLog", c.call);
}

struct Sink : Recorder<IVrexLogContentEvents> {
    LONG index = 0;
    HRESULT AddLogRecord(LONG Index) override {
        index = Index;
        return Mark("AddLogRecord", 8);
    }
    HRESULT DeleteLogRecord(LONG Index) override {
        index = Index;
        return Mark("DeleteLogRecord", 9);
    }
    HRESULT ClearLog() override { return Mark("ClearLog", 10); }
    HRESULT DestroyLog() override { return Mark("DestroyLog", 11); }
};

TEST(ContractSlotsTest, EventMethodsSitInSlotsEightToEleven) {
    Sink s;
    ExpectBaseSlots(s);
    EXPECT_EQ(8, Slot<HRESULT (*)(void*, LONG)>(&s, 8)(&s, 12));
    EXPECT_EQ("AddLogRecord", s.call);
    EXPECT_EQ(12, s.index);
    EXPECT_EQ(9, Slot<HRESULT (*)(void*, LONG)>(&s, 9)(&s, 0));
    EXPECT_EQ("DeleteLogRecord", s.call);
    EXPECT_EQ(0, s.index);
    EXPECT_EQ(10, Slot<Fn0>(&s, 10)(&s));
    EXPECT_EQ("ClearLog", s.call);
    EXPECT_EQ(11, Slot<Fn0>(&s, 11)(&s));
    EXPECT_EQ("DestroyLog", s.call);
}

TEST(ContractSlotsTest, IdentifiersAreDistinctAndFixed) {
    const GUID* all[] = {&LIBID_VREXLOGLib, &CLSID_VrexLog,       &IID_IVrexLog,
                         &IID_IVrexLogAM,   &IID_IVrexLogContent, &IID_IVrexLogContentEvents,
                         &IID_IDispatch,    &IID_IUnknown};
    for (size_t i = 0; i < std::size(all); ++i)
        for (size_t j = i + 1; j < std::size(all); ++j) EXPECT_FALSE(*all[i] == *all[j]) << i << j;
    OLECHAR text[40];
    ASSERT_EQ(39, StringFromGUID2(CLSID_VrexLog, text, 40));
    EXPECT_EQ(u"{EF20B4DF-BBD8-465A-AA74-A4CFC8A380EB}", std::u16string(text));
    ASSERT_EQ(39, StringFromGUID2(LIBID_VREXLOGLib, text, 40));
    EXPECT_EQ(u"{4EA68B0D-B21D-4B0F-A04B-FD0967609764}", std::u16string(text));
    EXPECT_EQ(4u, sizeof(tagVorexLog_ActionType));
}

}  // namespace
