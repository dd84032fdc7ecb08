// VREXLOGLib as clients read it: loaded from the resource "TYPELIB" 1 of a module, its six
// descriptions in order, their help strings, members and both views of each dual interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VrexLog.h"
#include "testlib/test_support.h"
#include "testlib/typelib_fixture.h"
#include "vrex/com_ptr.h"
#include "vrex/holders.h"
#include "vrex/typeinfo.h"

namespace {

using vrex_test::WidePath;

// Tests check the returned pointer with ASSERT_TRUE before using it, so a failed load ends the
// test there instead of going on to a null dereference.
vrex::ComPtr<ITypeLib> LoadLibrary() {
    return vrex_test::LoadLib(VREXLOG_TYPELIB_MODULE);
}

// Holds its own copies of both strings, because the BSTR holders they come from are released when
// the helper returns.
struct Doc {
    std::u16string name, doc;
};

// Index -1 asks for the library's own name and help string; 0 and up select a description. The
// help context starts at 99 so that finding 0 afterwards proves the call wrote it. The checks are
// EXPECT, since ASSERT cannot be used in a function that returns a value.
Doc DocOfType(ITypeLib* lib, INT index) {
    vrex::BStr name, doc;
    DWORD context = 99;
    EXPECT_EQ(S_OK, lib->GetDocumentation(index, name.Put(), doc.Put(), &context, nullptr));
    EXPECT_EQ(0u, context);
    return {std::u16string(name.View()), std::u16string(doc.View())};
}

// MEMBERID_NIL selects the description itself rather than one of its members.
Doc DocOfMember(ITypeInfo* info, MEMBERID memid) {
    vrex::BStr name, doc;
    EXPECT_EQ(S_OK, info->GetDocumentation(memid, name.Put(), doc.Put(), nullptr, nullptr));
    return {std::u16string(name.View()), std::u16string(doc.View())};
}

// Gives the member's name followed by its parameter names. Sixteen slots leave room over the
// longest list expected here, ReadLogRecord with nine. The caller owns the returned BSTRs, so each
// is copied by its stored length and then freed; count starts at 0, so a call that writes nothing
// yields an empty list.
std::vector<std::u16string> NamesOf(ITypeInfo* info, MEMBERID memid) {
    BSTR names[16];
    UINT count = 0;
    EXPECT_EQ(S_OK, info->GetNames(memid, names, 16, &count));
    std::vector<std::u16string> out;
    for (UINT i = 0; i < count; ++i) {
        out.emplace_back(names[i], SysStringLen(names[i]));
        SysFreeString(names[i]);
    }
    return out;
}

TEST(TypeLibraryTest, LibraryAttributesAndTheSixDescriptionsInOrder) {
    vrex::ComPtr<ITypeLib> lib = LoadLibrary();
    ASSERT_TRUE(lib);
    TLIBATTR* attr = nullptr;
    // The attribute block belongs to the library and goes back through ReleaseTLibAttr, so every
    // read of it must come before that call.
    ASSERT_EQ(S_OK, lib->GetLibAttr(&attr));
    EXPECT_TRUE(attr->guid == LIBID_VREXLOGLib);
    EXPECT_EQ(0x0409u, attr->lcid);
    EXPECT_EQ(1, attr->wMajorVerNum);
    EXPECT_EQ(0, attr->wMinorVerNum);
    lib->ReleaseTLibAttr(attr);
    Doc libDoc = DocOfType(lib.Get(), -1);
    EXPECT_EQ(u"VREXLOGLib", libDoc.name);
    EXPECT_EQ(u"VrexLog 1.0 Type Library", libDoc.doc);

    // A row's position is the index the library must give that description, so the order of rows
    // is part of the test. The enum has no help string and no GUID of its own, hence the empty
    // text and GUID_NULL.
    struct Expected {
        const char16_t* name;
        const char16_t* doc;
        TYPEKIND kind;
        const GUID* guid;
    } expected[] = {
        {u"VrexLog", u"VrexLog Class", TKIND_COCLASS, &CLSID_VrexLog},
        {u"IVrexLog", u"IVrexLog Interface", TKIND_DISPATCH, &IID_IVrexLog},
        {u"IVrexLogAM", u"IVrexLogAM Interface", TKIND_DISPATCH, &IID_IVrexLogAM},
        {u"tagVorexLog_ActionType", u"", TKIND_ENUM, &GUID_NULL},
        {u"IVrexLogContent", u"IVorexLogContent Interface", TKIND_DISPATCH, &IID_IVrexLogContent},
        {u"IVrexLogContentEvents", u"IVrexLogContent Events", TKIND_DISPATCH,
         &IID_IVrexLogContentEvents},
    };
    // An ASSERT, because the loop below fetches exactly six descriptions and has six rows to
    // compare them with.
    ASSERT_EQ(6u, lib->GetTypeInfoCount());
    for (UINT i = 0; i < 6; ++i) {
        Doc d = DocOfType(lib.Get(), static_cast<INT>(i));
        EXPECT_EQ(expected[i].name, d.name);
        EXPECT_EQ(expected[i].doc, d.doc);
        TYPEKIND kind;
        // The kind is read twice, here from the library by index and below from the description's
        // own attributes, and both answers must agree with the row.
        EXPECT_EQ(S_OK, lib->GetTypeInfoType(i, &kind));
        EXPECT_EQ(expected[i].kind, kind);
        vrex::ComPtr<ITypeInfo> info;
        ASSERT_EQ(S_OK, lib->GetTypeInfo(i, info.Put()));
        TYPEATTR* ta = nullptr;
        ASSERT_EQ(S_OK, info->GetTypeAttr(&ta));
        EXPECT_TRUE(ta->guid == *expected[i].guid);
        EXPECT_EQ(expected[i].kind, ta->typekind);
        info->ReleaseTypeAttr(ta);
        Doc self = DocOfMember(info.Get(), MEMBERID_NIL);
        EXPECT_EQ(expected[i].doc, self.doc);
        vrex::ComPtr<ITypeLib> container;
        // Starts at a value no description has, so a match with i shows the index was really
        // written, even for description 0.
        UINT index = 99;
        EXPECT_EQ(S_OK, info->GetContainingTypeLib(container.Put(), &index));
        // Compares pointers, not contents: the description must lead back to the very library
        // object it came from.
        EXPECT_EQ(lib.Get(), container.Get());
        EXPECT_EQ(i, index);
    }
    vrex::ComPtr<ITypeInfo> none;
    // Valid indexes run from 0 to 5, so 6 is the first one past the end.
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, lib->GetTypeInfo(6, none.Put()));
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, lib->GetDocumentation(6, nullptr, nullptr, nullptr, nullptr));
    // The interfaces build on IDispatch, but the library holds no description of it, so looking up
    // its GUID must fail.
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, lib->GetTypeInfoOfGuid(IID_IDispatch, none.Put()));
    // A writable array, because IsName ignores case when matching and then overwrites the buffer
    // with the library's own spelling. Lower-case input therefore comes back as IVrexLogContent.
    OLECHAR probe[] = u"ivrexlogcontent";
    BOOL found = FALSE;
    EXPECT_EQ(S_OK, lib->IsName(probe, 0, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ(std::u16string(u"IVrexLogContent"), probe);
}

TEST(TypeLibraryTest, MembersCarryTheirIdsKindsNamesAndHelpStrings) {
    vrex::ComPtr<ITypeLib> lib = LoadLibrary();
    ASSERT_TRUE(lib);
    // Within each interface the ids run from 1 in declaration order, and the loop relies on that
    // to derive both the function index and the vtable offset from memid.
    struct Member {
        const IID* iid;
        MEMBERID memid;
        INVOKEKIND kind;
        const char16_t* doc;
        std::vector<std::u16string> names;  // the member, then the arguments a caller passes
    } members[] = {
        {&IID_IVrexLog,
         1,
         INVOKE_PROPERTYGET,
         u"property ActionMan",
         {u"ActionMan", u"User", u"DirID"}},
        {&IID_IVrexLog,
         2,
         INVOKE_PROPERTYGET,
         u"property DictionaryLog",
         {u"DictionaryLog", u"DirID", u"DictUUID"}},
        {&IID_IVrexLog,
         3,
         INVOKE_FUNC,
         u"method DestroyDictionaryLog",
         {u"DestroyDictionaryLog", u"DirID", u"DictUUID"}},
        {&IID_IVrexLogAM,
         1,
         INVOKE_FUNC,
         u"method AddLogRecord",
         {u"AddLogRecord", u"DictUUID", u"Type", u"SDescription", u"FDescription", u"Data"}},
        {&IID_IVrexLogContent, 1, INVOKE_PROPERTYGET, u"property Count", {u"Count"}},
        {&IID_IVrexLogContent,
         2,
         INVOKE_FUNC,
         u"method ReadLogRecord",
         {u"ReadLogRecord", u"Item", u"pUser", u"pDictUUID", u"pDate", u"pSDescription",
          u"pFDescription", u"pType", u"pData"}},
        {&IID_IVrexLogContent, 3, INVOKE_FUNC, u"method DeleteRecord", {u"DeleteRecord", u"Item"}},
        {&IID_IVrexLogContent, 4, INVOKE_FUNC, u"method ClearLog", {u"ClearLog"}},
        {&IID_IVrexLogContentEvents,
         1,
         INVOKE_FUNC,
         u"method AddLogRecord",
         {u"AddLogRecord", u"Index"}},
        {&IID_IVrexLogContentEvents,
         2,
         INVOKE_FUNC,
         u"method DeleteLogRecord",
         {u"DeleteLogRecord", u"Index"}},
        {&IID_IVrexLogContentEvents, 3, INVOKE_FUNC, u"method ClearLog", {u"ClearLog"}},
        {&IID_IVrexLogContentEvents, 4, INVOKE_FUNC, u"method DestroyLog", {u"DestroyLog"}},
    };
    for (const Member& m : members) {
        vrex::ComPtr<ITypeInfo> info;
        ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(*m.iid, info.Put()));
        FUNCDESC* fd = nullptr;
        // Function indexes start at 0 and ids at 1, so DeleteRecord with id 3 is function 2.
        // Base-interface methods take up no indexes here.
        ASSERT_EQ(S_OK, info->GetFuncDesc(static_cast<UINT>(m.memid - 1), &fd));
        EXPECT_EQ(m.memid, fd->memid);
        EXPECT_EQ(m.kind, fd->invkind);
        EXPECT_EQ(FUNC_DISPATCH, fd->funckind);
        // The first name is the member itself, so AddLogRecord with six names has five parameters.
        // A property's retval is not counted in this view: ActionMan has two.
        EXPECT_EQ(static_cast<SHORT>(m.names.size() - 1), fd->cParams);
        // Seven slots come first, three from IUnknown and four from IDispatch, at 8 bytes each. Id
        // 1 is thus at 56 and id 4 at 80.
        EXPECT_EQ(static_cast<SHORT>((7 + m.memid - 1) * 8), fd->oVft);
        info->ReleaseFuncDesc(fd);
        EXPECT_EQ(m.doc, DocOfMember(info.Get(), m.memid).doc);
        EXPECT_EQ(m.names, NamesOf(info.Get(), m.memid));
    }
}

TEST(TypeLibraryTest, DualInterfaceViewsClassAndEnum) {
    vrex::ComPtr<ITypeLib> lib = LoadLibrary();
    ASSERT_TRUE(lib);
    vrex::ComPtr<ITypeInfo> dispatch;
    ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(IID_IVrexLogContent, dispatch.Put()));
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(S_OK, dispatch->GetTypeAttr(&ta));
    EXPECT_EQ(TKIND_DISPATCH, ta->typekind);
    // Counts only the interface's own members, without the seven inherited methods.
    EXPECT_EQ(4, ta->cFuncs);
    EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FDUAL);
    EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FDISPATCHABLE);
    dispatch->ReleaseTypeAttr(ta);
    FUNCDESC* count = nullptr;
    ASSERT_EQ(S_OK, dispatch->GetFuncDesc(0, &count));
    EXPECT_EQ(VT_I4, count->elemdescFunc.tdesc.vt) << "the retval is the property's value";

    HREFTYPE ref = 0;
    // Index -1 on a dual interface's dispatch view asks for its other half, the vtable view. The
    // handle is then resolved by the same description that issued it.
    ASSERT_EQ(S_OK, dispatch->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref));
    vrex::ComPtr<ITypeInfo> vtable;
    ASSERT_EQ(S_OK, dispatch->GetRefTypeInfo(ref, vtable.Put()));
    ASSERT_EQ(S_OK, vtable->GetTypeAttr(&ta));
    EXPECT_EQ(TKIND_INTERFACE, ta->typekind);
    // The whole table is measured here, inherited slots included: 11 slots of 8 bytes make 88.
    EXPECT_EQ((7 + 4) * 8, ta->cbSizeVft);
    vtable->ReleaseTypeAttr(ta);
    FUNCDESC* read = nullptr;
    // Function 1 is ReadLogRecord, as in the dispatch view. Here it shows its real signature: the
    // return type is HRESULT and all eight parameters are listed.
    ASSERT_EQ(S_OK, vtable->GetFuncDesc(1, &read));
    EXPECT_EQ(FUNC_PUREVIRTUAL, read->funckind);
    EXPECT_EQ(VT_HRESULT, read->elemdescFunc.tdesc.vt);
    // Must hold before parameters 0 and 6 are indexed below.
    ASSERT_EQ(8, read->cParams);
    EXPECT_EQ(PARAMFLAG_FIN, read->lprgelemdescParam[0].paramdesc.wParamFlags);
    EXPECT_EQ(VT_I4, read->lprgelemdescParam[0].tdesc.vt);
    // Counting from 0 for Item, parameter 6 is pType. This is a reference into the block held by
    // read, so it is valid only as long as that block is.
    const TYPEDESC& pType = read->lprgelemdescParam[6].tdesc;
    EXPECT_EQ(PARAMFLAG_FOUT, read->lprgelemdescParam[6].paramdesc.wParamFlags);
    // The type code decides which union field may be read: lptdesc only for VT_PTR, hreftype only
    // for VT_USERDEFINED. Both checks are therefore ASSERTs ahead of the lookup.
    ASSERT_EQ(VT_PTR, pType.vt);
    ASSERT_EQ(VT_USERDEFINED, pType.lptdesc->vt);
    vrex::ComPtr<ITypeInfo> actionType;
    ASSERT_EQ(S_OK, vtable->GetRefTypeInfo(pType.lptdesc->hreftype, actionType.Put()));
    ASSERT_EQ(S_OK, actionType->GetTypeAttr(&ta));
    EXPECT_EQ(TKIND_ENUM, ta->typekind);
    ASSERT_EQ(2, ta->cVars);
    // The enum's constants are numbered from 0 in order, so the loop index is also the expected
    // value: VLAT_CHANGE is 0 and VLAT_DELETE is 1.
    for (UINT i = 0; i < 2; ++i) {
        VARDESC* vd = nullptr;
        ASSERT_EQ(S_OK, actionType->GetVarDesc(i, &vd));
        EXPECT_EQ(VAR_CONST, vd->varkind);
        EXPECT_EQ(static_cast<LONG>(i), vd->lpvarValue->lVal);
        EXPECT_EQ(i == 0 ? u"VLAT_CHANGE" : u"VLAT_DELETE",
                  NamesOf(actionType.Get(), vd->memid)[0]);
    }
    vrex::ComPtr<ITypeInfo> events;
    ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(IID_IVrexLogContentEvents, events.Put()));
    FUNCDESC* clear = nullptr;
    // Function 2 is the event with id 3, ClearLog. Events return nothing, so its result type is
    // VT_VOID.
    ASSERT_EQ(S_OK, events->GetFuncDesc(2, &clear));
    EXPECT_EQ(VT_VOID, clear->elemdescFunc.tdesc.vt);

    vrex::ComPtr<ITypeInfo> coclass;
    ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(CLSID_VrexLog, coclass.Put()));
    ASSERT_EQ(S_OK, coclass->GetTypeAttr(&ta));
    // The class lists a single interface, its default. Index 0 therefore resolves to IVrexLog, and
    // index 1 is refused further down.
    EXPECT_EQ(1, ta->cImplTypes);
    EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FCANCREATE);
    INT flags = 0;
    EXPECT_EQ(S_OK, coclass->GetImplTypeFlags(0, &flags));
    EXPECT_EQ(IMPLTYPEFLAG_FDEFAULT, flags);
    ASSERT_EQ(S_OK, coclass->GetRefTypeOfImplType(0, &ref));
    vrex::ComPtr<ITypeInfo> root;
    ASSERT_EQ(S_OK, coclass->GetRefTypeInfo(ref, root.Put()));
    EXPECT_EQ(u"IVrexLog", DocOfMember(root.Get(), MEMBERID_NIL).name);
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, coclass->GetRefTypeOfImplType(1, &ref));
    vrex::ComPtr<ITypeInfo> outside;
    // A handle that refers to no description must be refused with an error code.
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, root->GetRefTypeInfo(0xFFFF0, outside.Put()));

    // Starts as a non-null marker that is never dereferenced, so the null check proves that the
    // call clears its output even while returning E_NOTIMPL.
    ITypeComp* comp = reinterpret_cast<ITypeComp*>(1);
    EXPECT_EQ(E_NOTIMPL, root->GetTypeComp(&comp));
    EXPECT_EQ(nullptr, comp);
}

// The description can be loaded from a module's resource or from a bare file; the file must match
// the reference bytes exactly and load to the same six descriptions.
TEST(TypeLibraryTest, BareFileAndResourceHoldTheDescriptionUnchanged) {
    const std::string bytes = vrex_test::ReadFileBytes(VREXLOG_TYPELIB_FILE);
    EXPECT_EQ(vrex_test::VrexLogLibBytes(), bytes);
    vrex::ComPtr<ITypeLib> bare = vrex_test::LoadLib(VREXLOG_TYPELIB_FILE);
    ASSERT_TRUE(bare);
    EXPECT_EQ(6u, bare->GetTypeInfoCount());

    vrex_test::TempDir dir;
    // Two kinds of failure are told apart: content not recognised as this format, and content that
    // starts correctly but has the wrong length, whether three bytes short or one byte over.
    struct Case {
        const char* what;
        std::string bytes;
        HRESULT expected;
    } cases[] = {
        {"empty", "", TYPE_E_UNSUPFORMAT},
        {"foreign", "MSFT\x02\x00\x01\x00", TYPE_E_UNSUPFORMAT},
        {"cut short", bytes.substr(0, bytes.size() - 3), TYPE_E_INVDATAREAD},
        {"trailing byte", bytes + "x", TYPE_E_INVDATAREAD},
    };
    for (const Case& c : cases) {
        // Each case overwrites the same path, so a result remembered by file name would give the
        // wrong code once the expected error changes at the third case.
        std::string path = dir.File("lib.tlb");
        vrex_test::WriteFileBytes(path, c.bytes);
        vrex::ComPtr<ITypeLib> lib;
        EXPECT_EQ(c.expected, LoadTypeLib(WidePath(path).c_str(), lib.Put())) << c.what;
        EXPECT_FALSE(lib) << c.what;
    }
    // An absent file has its own code, distinct from those for unreadable content, and null
    // arguments are reported as E_INVALIDARG.
    vrex::ComPtr<ITypeLib> lib;
    EXPECT_EQ(TYPE_E_CANTLOADLIBRARY,
              LoadTypeLib(WidePath(dir.File("missing")).c_str(), lib.Put()));
    EXPECT_EQ(E_INVALIDARG, LoadTypeLib(nullptr, lib.Put()));
    EXPECT_EQ(E_INVALIDARG, LoadTypeLib(u"x", nullptr));
}

}  // namespace
