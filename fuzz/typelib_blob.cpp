// The serialized type library on arbitrary bytes, and every use of a library that parsed.
//
// Whatever the bytes: ParseTypeLib never crashes and either refuses them or accepts them. A blob
// that it accepts serializes back to the very same bytes (the format has one spelling per
// library), and the ITypeLib made from it answers every question about every type it holds
// without a crash, a leak or an answer that contradicts another one: counts, kinds, member ids,
// names that lead back to the same member ids, references that lead to types of the library.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vrex/com_ptr.h"
#include "vrex/holders.h"
#include "vrex/typelib_data.h"

namespace {

// A broken promise: says which, then aborts, so that libFuzzer keeps the input.
[[noreturn]] void Broken(const char* what, int line) {
    std::fprintf(stderr, "typelib_blob.cpp:%d: %s\n", line, what);
    std::abort();
}
#define Require(condition) ((condition) ? (void)0 : Broken(#condition, __LINE__))

// Frees the names a GetNames call handed out.
struct Names {
    BSTR names[80] = {};
    UINT count = 0;
    ~Names() {
        for (UINT i = 0; i < count; ++i) SysFreeString(names[i]);
    }
};

void WalkTypeDesc(const TYPEDESC& desc, ITypeInfo* info) {
    const TYPEDESC* at = &desc;
    for (int level = 0; at->vt == VT_PTR; ++level) {
        Require(level < 8 && at->lptdesc != nullptr);
        at = at->lptdesc;
    }
    if (at->vt != VT_USERDEFINED) return;
    vrex::ComPtr<ITypeInfo> target;
    Require(info->GetRefTypeInfo(at->hreftype, target.Put()) == S_OK && target);
    TYPEATTR* attr = nullptr;
    Require(target->GetTypeAttr(&attr) == S_OK && attr);
    Require(attr->typekind == TKIND_ENUM || attr->typekind == TKIND_INTERFACE ||
            attr->typekind == TKIND_DISPATCH);
    target->ReleaseTypeAttr(attr);
}

// A member's names lead back to its member id, and its parameters to their positions.
void CheckNames(ITypeInfo* info, MEMBERID memid, UINT maxNames, bool isFunc) {
    Names names;
    Require(info->GetNames(memid, names.names, maxNames, &names.count) == S_OK);
    Require(names.count >= 1 && names.count <= maxNames);
    vrex::BStr docName;
    Require(info->GetDocumentation(memid, docName.Put(), nullptr, nullptr, nullptr) == S_OK);
    Require(docName.View() == vrex::BStr::Copy(names.names[0]).View());
    MEMBERID ids[80];
    HRESULT hr = info->GetIDsOfNames(names.names, names.count, ids);
    Require(hr == S_OK);
    if (isFunc) {
        Require(ids[0] == memid);
        for (UINT i = 1; i < names.count; ++i) Require(ids[i] == static_cast<MEMBERID>(i - 1));
    } else {
        // Two values of one enum may share a name; the name finds one of them.
        Require(ids[0] >= 0x40000000);
    }
}

void WalkFuncs(ITypeInfo* info, const TYPEATTR& attr) {
    for (UINT i = 0; i < attr.cFuncs; ++i) {
        FUNCDESC* desc = nullptr;
        Require(info->GetFuncDesc(i, &desc) == S_OK && desc);
        Require(desc->cParams >= 0 && desc->cParams <= 64);
        Require(desc->cParamsOpt >= 0 && desc->cParamsOpt <= desc->cParams);
        Require(desc->cParams == 0 || desc->lprgelemdescParam != nullptr);
        for (SHORT p = 0; p < desc->cParams; ++p)
            WalkTypeDesc(desc->lprgelemdescParam[p].tdesc, info);
        WalkTypeDesc(desc->elemdescFunc.tdesc, info);
        MEMBERID memid = desc->memid;
        info->ReleaseFuncDesc(desc);
        // A property's get and put share the member id: its names are those of the first.
        CheckNames(info, memid, 80, true);
        CheckNames(info, memid, 1, true);
        vrex::BStr name, doc, help;
        DWORD context = 1;
        Require(info->GetDocumentation(memid, name.Put(), doc.Put(), &context, help.Put()) == S_OK);
        Require(context == 0 && !name.Empty());
    }
    FUNCDESC* past = nullptr;
    Require(info->GetFuncDesc(attr.cFuncs, &past) == TYPE_E_ELEMENTNOTFOUND);
}

void WalkVars(ITypeInfo* info, const TYPEATTR& attr) {
    for (UINT i = 0; i < attr.cVars; ++i) {
        VARDESC* desc = nullptr;
        Require(info->GetVarDesc(i, &desc) == S_OK && desc);
        Require(desc->varkind == VAR_CONST && desc->lpvarValue && desc->lpvarValue->vt == VT_I4);
        MEMBERID memid = desc->memid;
        info->ReleaseVarDesc(desc);
        CheckNames(info, memid, 4, false);
    }
    VARDESC* past = nullptr;
    Require(info->GetVarDesc(attr.cVars, &past) == TYPE_E_ELEMENTNOTFOUND);
}

void WalkInfo(ITypeLib* lib, ITypeInfo* info, UINT index, bool interfaceView) {
    TYPEATTR* attr = nullptr;
    Require(info->GetTypeAttr(&attr) == S_OK && attr);
    const TYPEATTR copy = *attr;
    info->ReleaseTypeAttr(attr);

    vrex::ComPtr<ITypeLib> container;
    UINT at = 0xFFFFFFFF;
    Require(info->GetContainingTypeLib(container.Put(), &at) == S_OK);
    Require(container.Get() == lib && at == index);

    vrex::BStr name;
    Require(info->GetDocumentation(MEMBERID_NIL, name.Put(), nullptr, nullptr, nullptr) == S_OK);
    Require(!name.Empty());

    WalkFuncs(info, copy);
    WalkVars(info, copy);

    for (UINT i = 0; i < copy.cImplTypes; ++i) {
        HREFTYPE ref = 0;
        INT flags = 0;
        Require(info->GetRefTypeOfImplType(i, &ref) == S_OK);
        Require(info->GetImplTypeFlags(i, &flags) == S_OK);
        vrex::ComPtr<ITypeInfo> target;
        HRESULT hr = info->GetRefTypeInfo(ref, target.Put());
        if (copy.typekind == TKIND_COCLASS) {
            // A coclass implements interfaces of the library.
            Require(hr == S_OK && target);
            TYPEATTR* targetAttr = nullptr;
            Require(target->GetTypeAttr(&targetAttr) == S_OK);
            Require(targetAttr->typekind == TKIND_INTERFACE ||
                    targetAttr->typekind == TKIND_DISPATCH);
            target->ReleaseTypeAttr(targetAttr);
        }
    }
    HREFTYPE past = 0;
    Require(info->GetRefTypeOfImplType(copy.cImplTypes, &past) == TYPE_E_ELEMENTNOTFOUND);

    // The dispatch view of a dual interface leads to its interface view, once.
    HREFTYPE self = 0;
    if (copy.typekind == TKIND_DISPATCH && !interfaceView) {
        Require(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &self) == S_OK);
        vrex::ComPtr<ITypeInfo> table;
        Require(info->GetRefTypeInfo(self, table.Put()) == S_OK && table);
        TYPEATTR* tableAttr = nullptr;
        Require(table->GetTypeAttr(&tableAttr) == S_OK);
        Require(tableAttr->typekind == TKIND_INTERFACE && tableAttr->cFuncs == copy.cFuncs);
        table->ReleaseTypeAttr(tableAttr);
        WalkInfo(lib, table.Get(), index, true);
    }
}

void WalkLibrary(ITypeLib* lib, std::size_t types) {
    Require(lib->GetTypeInfoCount() == types);
    TLIBATTR* libAttr = nullptr;
    Require(lib->GetLibAttr(&libAttr) == S_OK && libAttr);
    lib->ReleaseTLibAttr(libAttr);
    {
        vrex::BStr name, doc, help;
        DWORD context = 1;
        Require(lib->GetDocumentation(-1, name.Put(), doc.Put(), &context, help.Put()) == S_OK);
        Require(!name.Empty() && context == 0);
    }
    for (UINT i = 0; i < types; ++i) {
        vrex::ComPtr<ITypeInfo> info;
        Require(lib->GetTypeInfo(i, info.Put()) == S_OK && info);
        TYPEKIND kind = TKIND_MAX;
        Require(lib->GetTypeInfoType(i, &kind) == S_OK);
        TYPEATTR* attr = nullptr;
        Require(info->GetTypeAttr(&attr) == S_OK);
        Require(attr->typekind == kind);
        const GUID guid = attr->guid;
        info->ReleaseTypeAttr(attr);
        if (!(guid == GUID_NULL)) {
            vrex::ComPtr<ITypeInfo> byGuid;
            Require(lib->GetTypeInfoOfGuid(guid, byGuid.Put()) == S_OK && byGuid);
        }

        vrex::BStr name;
        Require(lib->GetDocumentation(static_cast<INT>(i), name.Put(), nullptr, nullptr, nullptr) ==
                S_OK);
        // IsName writes the library's spelling into the caller's text; give it a copy.
        std::u16string probe(name.View());
        BOOL found = FALSE;
        Require(lib->IsName(probe.data(), 0, &found) == S_OK && found);

        WalkInfo(lib, info.Get(), i, false);
    }
    vrex::ComPtr<ITypeInfo> past;
    Require(lib->GetTypeInfo(static_cast<UINT>(types), past.Put()) == TYPE_E_ELEMENTNOTFOUND);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vrex::TypeLibData lib;
    HRESULT hr = vrex::ParseTypeLib(data, size, &lib);
    if (hr == TYPE_E_UNSUPFORMAT || hr == TYPE_E_INVDATAREAD) return 0;
    Require(hr == S_OK);
    try {
        Require(vrex::SerializeTypeLib(lib) == std::vector<BYTE>(data, data + size));
    } catch (...) {
        std::abort();  // a library that parsed breaks the rules it was checked against
    }
    const std::size_t types = lib.types.size();
    vrex::ComPtr<ITypeLib> typeLib;
    Require(vrex::CreateTypeLib(std::move(lib), u"/fuzz/input.tlb", typeLib.Put()) == S_OK);
    WalkLibrary(typeLib.Get(), types);
    return 0;
}
