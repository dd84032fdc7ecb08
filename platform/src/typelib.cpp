// ITypeLib and ITypeInfo over a parsed type library, and LoadTypeLib.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "typelib_model.h"
#include "typelib_names.h"
#include "vrex/codepage.h"
#include "vrex/holders.h"
#include "vrex/object.h"
#include "vrex/resource.h"
#include "vrex/typelib_data.h"

namespace vrex {
namespace {

constexpr WORD kPointerSize = sizeof(void*);
constexpr std::size_t kUnknownSlots = 3;
constexpr std::size_t kDispatchSlots = 7;

void FillTypeDesc(std::deque<TYPEDESC>& nodes, VARTYPE vt, BYTE pointers, UINT ref,
                  TYPEDESC* into) {
    TYPEDESC* at = into;
    for (BYTE i = 0; i < pointers; ++i) {
        at->vt = VT_PTR;
        nodes.emplace_back();
        at->lptdesc = &nodes.back();
        at = at->lptdesc;
    }
    at->vt = vt;
    if (vt == VT_USERDEFINED)
        at->hreftype = static_cast<HREFTYPE>(ref * 2);
    else
        at->lptdesc = nullptr;
}

std::unique_ptr<FuncView> BuildFunc(const TypeLibFunc& f, std::size_t slot, bool dispatchView) {
    auto view = std::make_unique<FuncView>();
    view->func = &f;
    view->slot = slot;
    bool folded =
        dispatchView && !f.params.empty() && (f.params.back().flags & PARAMFLAG_FRETVAL) != 0;
    view->namedParams = f.params.size() - (folded ? 1 : 0);
    std::size_t shown = dispatchView ? view->namedParams : f.params.size();
    view->elems.resize(shown);
    SHORT optional = 0;
    for (std::size_t i = 0; i < shown; ++i) {
        const TypeLibParam& p = f.params[i];
        ELEMDESC& e = view->elems[i];
        std::memset(&e, 0, sizeof e);
        FillTypeDesc(view->nodes, p.type.vt, p.type.pointers, p.type.ref, &e.tdesc);
        e.paramdesc.wParamFlags = p.flags;
        if (p.flags & PARAMFLAG_FOPT) ++optional;
    }
    FUNCDESC& d = view->desc;
    d.memid = f.memid;
    d.lprgscode = nullptr;
    d.lprgelemdescParam = view->elems.empty() ? nullptr : view->elems.data();
    d.funckind = dispatchView ? FUNC_DISPATCH : FUNC_PUREVIRTUAL;
    d.invkind = f.invkind;
    d.callconv = CC_STDCALL;
    d.cParams = static_cast<SHORT>(shown);
    d.cParamsOpt = optional;
    d.oVft = static_cast<SHORT>(slot * kPointerSize);
    d.cScodes = 0;
    std::memset(&d.elemdescFunc, 0, sizeof d.elemdescFunc);
    if (folded) {
        const TypeLibType& r = f.params.back().type;
        FillTypeDesc(view->nodes, r.vt, static_cast<BYTE>(r.pointers - 1), r.ref,
                     &d.elemdescFunc.tdesc);
    } else if (dispatchView) {
        d.elemdescFunc.tdesc.vt = VT_VOID;
    } else {
        FillTypeDesc(view->nodes, f.result.vt, 0, 0, &d.elemdescFunc.tdesc);
    }
    d.wFuncFlags = f.funcFlags;
    return view;
}

std::unique_ptr<TypeView> BuildView(const TypeLibData& lib, std::size_t index, bool interfaceView) {
    const TypeLibTypeInfo& t = lib.types[index];
    auto view = std::make_unique<TypeView>();
    view->type = index;
    view->interfaceView = interfaceView;
    TYPEATTR& a = view->attr;
    std::memset(&a, 0, sizeof a);
    a.guid = t.guid;
    a.lcid = lib.lcid;
    a.memidConstructor = MEMBERID_NIL;
    a.memidDestructor = MEMBERID_NIL;
    a.wTypeFlags = t.typeFlags;
    a.wMajorVerNum = lib.major;
    a.wMinorVerNum = lib.minor;
    a.tdescAlias.vt = VT_EMPTY;
    switch (t.kind) {
        case TKIND_ENUM:
            a.typekind = TKIND_ENUM;
            a.cbSizeInstance = 4;
            a.cbAlignment = 4;
            for (const TypeLibVar& v : t.vars) {
                auto var = std::make_unique<VarView>();
                var->var = &v;
                var->value.vt = VT_I4;
                var->value.lVal = v.value;
                VARDESC& d = var->desc;
                d.memid = static_cast<MEMBERID>(0x40000000 + view->vars.size());
                d.lpstrSchema = nullptr;
                d.lpvarValue = &var->value;
                std::memset(&d.elemdescVar, 0, sizeof d.elemdescVar);
                d.elemdescVar.tdesc.vt = VT_I4;
                d.wVarFlags = 0;
                d.varkind = VAR_CONST;
                view->vars.push_back(std::move(var));
            }
            a.cVars = static_cast<WORD>(view->vars.size());
            break;
        case TKIND_COCLASS:
            a.typekind = TKIND_COCLASS;
            a.cbSizeInstance = kPointerSize;
            a.cbAlignment = kPointerSize;
            a.cImplTypes = static_cast<WORD>(t.impls.size());
            break;
        default: {
            bool dual = (t.typeFlags & TYPEFLAG_FDUAL) != 0;
            bool dispatchView = dual && !interfaceView;
            std::size_t first = t.base == TypeLibBase::kDispatch ? kDispatchSlots : kUnknownSlots;
            a.typekind = dispatchView ? TKIND_DISPATCH : TKIND_INTERFACE;
            a.cbSizeInstance = kPointerSize;
            a.cbAlignment = kPointerSize;
            a.cImplTypes = 1;
            a.cFuncs = static_cast<WORD>(t.funcs.size());
            if (dispatchView) {
                a.wTypeFlags = static_cast<WORD>(t.typeFlags | TYPEFLAG_FDISPATCHABLE);
                a.cbSizeVft = static_cast<WORD>(kDispatchSlots * kPointerSize);
            } else {
                a.cbSizeVft = static_cast<WORD>((first + t.funcs.size()) * kPointerSize);
            }
            for (std::size_t i = 0; i < t.funcs.size(); ++i)
                view->funcs.push_back(BuildFunc(t.funcs[i], first + i, dispatchView));
        }
    }
    return view;
}

// --- objects ----------------------------------------------------------------------------------

// The documentation out parameters, each optional; a failure leaves none of them set.
HRESULT Document(const std::u16string& name, const std::u16string& doc,
                 const std::u16string& helpFile, BSTR* outName, BSTR* outDoc, DWORD* helpContext,
                 BSTR* outHelpFile) {
    BStr n, d, h;
    if (outName) n = BStr(name);
    if (outDoc) d = BStr(doc);
    if (outHelpFile && !helpFile.empty()) h = BStr(helpFile);
    if (outName) *outName = n.Detach();
    if (outDoc) *outDoc = d.Detach();
    if (outHelpFile) *outHelpFile = h.Detach();
    if (helpContext) *helpContext = 0;
    return S_OK;
}

class CTypeInfo;

class CTypeLib : public ObjectRoot, public ITypeLib {
  public:
    VREX_BEGIN_INTERFACE_MAP(CTypeLib)
    VREX_INTERFACE_ENTRY(ITypeLib)
    VREX_END_INTERFACE_MAP()

    explicit CTypeLib(std::shared_ptr<const TypeLibModel> model) : model_(std::move(model)) {}
    const std::shared_ptr<const TypeLibModel>& Model() const { return model_; }
    HRESULT InfoOf(const TypeView* view, ITypeInfo** out);

    UINT GetTypeInfoCount() override { return static_cast<UINT>(model_->primary.size()); }
    HRESULT GetTypeInfo(UINT index, ITypeInfo** info) override {
        if (!info) return E_INVALIDARG;
        *info = nullptr;
        if (index >= model_->primary.size()) return TYPE_E_ELEMENTNOTFOUND;
        return InfoOf(model_->primary[index].get(), info);
    }
    HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) override {
        if (!kind) return E_INVALIDARG;
        if (index >= model_->primary.size()) return TYPE_E_ELEMENTNOTFOUND;
        *kind = model_->primary[index]->attr.typekind;
        return S_OK;
    }
    HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
        if (!info) return E_INVALIDARG;
        *info = nullptr;
        for (const auto& view : model_->primary)
            if (view->attr.guid == guid && !(guid == GUID_NULL)) return InfoOf(view.get(), info);
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetLibAttr(TLIBATTR** attr) override {
        if (!attr) return E_INVALIDARG;
        *attr = const_cast<TLIBATTR*>(&model_->attr);
        return S_OK;
    }
    HRESULT GetTypeComp(ITypeComp** comp) override {
        if (comp) *comp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetDocumentation(INT index, BSTR* name, BSTR* docString, DWORD* helpContext,
                             BSTR* helpFile) override {
        const TypeLibData& d = model_->data;
        return Guard([&] {
            if (index == -1)
                return Document(d.name, d.doc, d.helpFile, name, docString, helpContext, helpFile);
            if (index < 0 || static_cast<std::size_t>(index) >= d.types.size())
                return TYPE_E_ELEMENTNOTFOUND;
            const TypeLibTypeInfo& t = d.types[static_cast<std::size_t>(index)];
            return Document(t.name, t.doc, d.helpFile, name, docString, helpContext, helpFile);
        });
    }
    HRESULT IsName(LPOLESTR name, ULONG, BOOL* found) override {
        if (!name || !found) return E_INVALIDARG;
        *found = FALSE;
        std::u16string_view wanted(name);
        auto check = [&](const std::u16string& candidate) {
            if (*found || !NamesEqual(candidate, wanted)) return;
            // As the platform does: the caller's buffer gets the library's spelling.
            std::memcpy(name, candidate.data(), candidate.size() * sizeof(OLECHAR));
            *found = TRUE;
        };
        for (const TypeLibTypeInfo& t : model_->data.types) {
            check(t.name);
            for (const TypeLibFunc& f : t.funcs) {
                check(f.name);
                for (const TypeLibParam& p : f.params) check(p.name);
            }
            for (const TypeLibVar& v : t.vars) check(v.name);
        }
        return S_OK;
    }
    HRESULT FindName(LPOLESTR, ULONG, ITypeInfo**, MEMBERID*, USHORT*) override {
        return E_NOTIMPL;
    }
    void ReleaseTLibAttr(TLIBATTR*) override {}

  private:
    std::shared_ptr<const TypeLibModel> model_;
};

class CTypeInfo : public ObjectRoot, public ITypeInfo {
  public:
    VREX_BEGIN_INTERFACE_MAP(CTypeInfo)
    VREX_INTERFACE_ENTRY(ITypeInfo)
    VREX_END_INTERFACE_MAP()

    CTypeInfo(ComPtr<CTypeLib> lib, const TypeView* view)
        : lib_(std::move(lib)), model_(lib_->Model()), view_(view) {}

    HRESULT GetTypeAttr(TYPEATTR** attr) override {
        if (!attr) return E_INVALIDARG;
        *attr = const_cast<TYPEATTR*>(&view_->attr);
        return S_OK;
    }
    HRESULT GetTypeComp(ITypeComp** comp) override {
        if (comp) *comp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetFuncDesc(UINT index, FUNCDESC** desc) override {
        if (!desc) return E_INVALIDARG;
        if (index >= view_->funcs.size()) return TYPE_E_ELEMENTNOTFOUND;
        *desc = const_cast<FUNCDESC*>(&view_->funcs[index]->desc);
        return S_OK;
    }
    HRESULT GetVarDesc(UINT index, VARDESC** desc) override {
        if (!desc) return E_INVALIDARG;
        if (index >= view_->vars.size()) return TYPE_E_ELEMENTNOTFOUND;
        *desc = const_cast<VARDESC*>(&view_->vars[index]->desc);
        return S_OK;
    }
    HRESULT GetNames(MEMBERID memid, BSTR* names, UINT maxNames, UINT* count) override {
        if (!names || !count) return E_INVALIDARG;
        *count = 0;
        return Guard([&]() -> HRESULT {
            std::vector<const std::u16string*> found;
            if (const FuncView* f = FindFunc(memid)) {
                found.push_back(&f->func->name);
                for (SHORT i = 0; i < f->desc.cParams; ++i)
                    found.push_back(&f->func->params[static_cast<std::size_t>(i)].name);
            } else if (const VarView* v = FindVar(memid)) {
                found.push_back(&v->var->name);
            } else {
                return TYPE_E_ELEMENTNOTFOUND;
            }
            std::vector<BStr> out;
            for (std::size_t i = 0; i < found.size() && i < maxNames; ++i)
                out.emplace_back(*found[i]);
            for (std::size_t i = 0; i < out.size(); ++i) names[i] = out[i].Detach();
            *count = static_cast<UINT>(out.size());
            return S_OK;
        });
    }
    HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override {
        if (!ref) return E_INVALIDARG;
        const TypeLibTypeInfo& t = Type();
        if (t.kind == TKIND_COCLASS) {
            if (index >= t.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
            *ref = static_cast<HREFTYPE>(t.impls[index].type * 2);
            return S_OK;
        }
        if (t.kind != TKIND_INTERFACE) return TYPE_E_ELEMENTNOTFOUND;
        // -1 on the dispatch view of a dual interface: its interface view.
        if (index == static_cast<UINT>(-1) && view_->attr.typekind == TKIND_DISPATCH) {
            *ref = static_cast<HREFTYPE>(view_->type * 2 + 1);
            return S_OK;
        }
        if (index != 0) return TYPE_E_ELEMENTNOTFOUND;
        *ref = t.base == TypeLibBase::kDispatch ? kRefIDispatch : kRefIUnknown;
        return S_OK;
    }
    HRESULT GetImplTypeFlags(UINT index, INT* flags) override {
        if (!flags) return E_INVALIDARG;
        const TypeLibTypeInfo& t = Type();
        if (t.kind == TKIND_COCLASS) {
            if (index >= t.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
            *flags = t.impls[index].flags;
            return S_OK;
        }
        if (t.kind != TKIND_INTERFACE || index != 0) return TYPE_E_ELEMENTNOTFOUND;
        *flags = 0;
        return S_OK;
    }
    HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
        if (!ids || (count && !names)) return E_INVALIDARG;
        for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
        if (count == 0) return S_OK;
        if (!names[0]) return DISP_E_UNKNOWNNAME;
        std::u16string_view member(names[0]);
        const FuncView* func = nullptr;
        for (const auto& f : view_->funcs)
            if (NamesEqual(f->func->name, member)) {
                func = f.get();
                break;
            }
        if (!func) {
            for (const auto& v : view_->vars)
                if (NamesEqual(v->var->name, member)) {
                    ids[0] = v->desc.memid;
                    return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
                }
            return DISP_E_UNKNOWNNAME;
        }
        ids[0] = func->desc.memid;
        HRESULT hr = S_OK;
        for (UINT i = 1; i < count; ++i) {
            bool found = false;
            for (std::size_t p = 0; names[i] && p < func->namedParams && !found; ++p)
                if (NamesEqual(func->func->params[p].name, names[i])) {
                    ids[i] = static_cast<DISPID>(p);
                    found = true;
                }
            if (!found) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    HRESULT Invoke(void* instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, UINT* argErr) override {
        return InvokeView(*model_, *view_, instance, memid, flags, params, result, excepInfo,
                          argErr);
    }
    HRESULT GetDocumentation(MEMBERID memid, BSTR* name, BSTR* docString, DWORD* helpContext,
                             BSTR* helpFile) override {
        return Guard([&] {
            const std::u16string& help = model_->data.helpFile;
            if (memid == MEMBERID_NIL)
                return Document(Type().name, Type().doc, help, name, docString, helpContext,
                                helpFile);
            if (const FuncView* f = FindFunc(memid))
                return Document(f->func->name, f->func->doc, help, name, docString, helpContext,
                                helpFile);
            if (const VarView* v = FindVar(memid))
                return Document(v->var->name, v->var->doc, help, name, docString, helpContext,
                                helpFile);
            return TYPE_E_ELEMENTNOTFOUND;
        });
    }
    HRESULT GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override { return E_NOTIMPL; }
    HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) override {
        if (!info) return E_INVALIDARG;
        *info = nullptr;
        const TypeView* view = model_->ViewOf(ref);
        if (!view) return TYPE_E_ELEMENTNOTFOUND;
        return lib_->InfoOf(view, info);
    }
    HRESULT AddressOfMember(MEMBERID, INVOKEKIND, void** address) override {
        if (address) *address = nullptr;
        return E_NOTIMPL;
    }
    HRESULT CreateInstance(IUnknown*, REFIID, void** object) override {
        if (object) *object = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetMops(MEMBERID, BSTR* mops) override {
        if (mops) *mops = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) override {
        if (!lib) return E_INVALIDARG;
        *lib = lib_.Get();
        (*lib)->AddRef();
        if (index) *index = static_cast<UINT>(view_->type);
        return S_OK;
    }
    void ReleaseTypeAttr(TYPEATTR*) override {}
    void ReleaseFuncDesc(FUNCDESC*) override {}
    void ReleaseVarDesc(VARDESC*) override {}

  private:
    const TypeLibTypeInfo& Type() const { return model_->data.types[view_->type]; }
    const FuncView* FindFunc(MEMBERID memid) const {
        for (const auto& f : view_->funcs)
            if (f->desc.memid == memid) return f.get();
        return nullptr;
    }
    const VarView* FindVar(MEMBERID memid) const {
        for (const auto& v : view_->vars)
            if (v->desc.memid == memid) return v.get();
        return nullptr;
    }

    ComPtr<CTypeLib> lib_;
    std::shared_ptr<const TypeLibModel> model_;
    const TypeView* view_;
};

HRESULT CTypeLib::InfoOf(const TypeView* view, ITypeInfo** out) {
    return ComObject<CTypeInfo>::CreateAndQuery(IID_ITypeInfo, reinterpret_cast<void**>(out),
                                                ComPtr<CTypeLib>(this), view);
}

// A bare type library file's bytes; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::vector<BYTE>* bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bytes->clear();
    BYTE buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        bytes->insert(bytes->end(), buffer, buffer + n);
        if (bytes->size() > (64u << 20)) {  // no type library is this large
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

const TypeView* TypeLibModel::ViewOf(HREFTYPE ref) const {
    std::size_t index = ref / 2;
    if (index >= primary.size()) return nullptr;
    if (ref % 2 == 0) return primary[index].get();
    return interfaces[index].get();
}

std::shared_ptr<const TypeLibModel> BuildTypeLibModel(TypeLibData data, std::u16string path) {
    auto model = std::make_shared<TypeLibModel>();
    model->data = std::move(data);
    model->path = std::move(path);
    const TypeLibData& lib = model->data;
    model->attr.guid = lib.guid;
    model->attr.lcid = lib.lcid;
    model->attr.syskind = lib.syskind;
    model->attr.wMajorVerNum = lib.major;
    model->attr.wMinorVerNum = lib.minor;
    model->attr.wLibFlags = lib.libFlags;
    for (std::size_t i = 0; i < lib.types.size(); ++i) {
        model->primary.push_back(BuildView(lib, i, false));
        bool dual =
            lib.types[i].kind == TKIND_INTERFACE && (lib.types[i].typeFlags & TYPEFLAG_FDUAL) != 0;
        model->interfaces.push_back(dual ? BuildView(lib, i, true) : nullptr);
    }
    return model;
}

HRESULT CreateTypeLib(TypeLibData lib, std::u16string path, ITypeLib** out) noexcept {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (FAILED(ValidateTypeLib(lib))) return TYPE_E_INVDATAREAD;
    return Guard(
        [&] {
            auto model = BuildTypeLibModel(std::move(lib), std::move(path));
            return ComObject<CTypeLib>::CreateAndQuery(IID_ITypeLib, reinterpret_cast<void**>(out),
                                                       std::move(model));
        },
        E_OUTOFMEMORY);
}

}  // namespace vrex

HRESULT LoadTypeLibEx(LPCOLESTR path, REGKIND kind, ITypeLib** lib) noexcept {
    if (!lib) return E_INVALIDARG;
    *lib = nullptr;
    if (!path || !*path) return E_INVALIDARG;
    if (kind != REGKIND_DEFAULT && kind != REGKIND_REGISTER && kind != REGKIND_NONE)
        return E_INVALIDARG;
    return vrex::Guard(
        [&]() -> HRESULT {
            std::string file = vrex::WideToAnsi(path);
            std::vector<BYTE> bytes;
            if (!vrex::ReadWholeFile(file, &bytes)) return TYPE_E_CANTLOADLIBRARY;
            vrex::TypeLibData data;
            HRESULT hr = vrex::ParseTypeLib(bytes.data(), bytes.size(), &data);
            if (hr == TYPE_E_UNSUPFORMAT && bytes.size() >= 4 &&
                std::memcmp(bytes.data(),
                            "\x7f"
                            "ELF",
                            4) == 0) {
                // A module: its "TYPELIB" 1, read from the file without loading it.
                std::vector<BYTE> notes;
                std::vector<vrex::ResourceView> views;
                DWORD error = vrex::ReadModuleFileResources(file.c_str(), &notes, &views);
                if (error != ERROR_SUCCESS) return TYPE_E_INVDATAREAD;
                const vrex::ResourceView* found = nullptr;
                for (const vrex::ResourceView& v : views)
                    if (v.type == "TYPELIB" && v.id == "#1") found = &v;
                if (!found) return TYPE_E_CANTLOADLIBRARY;
                hr = vrex::ParseTypeLib(found->data, found->size, &data);
                if (hr == TYPE_E_UNSUPFORMAT) hr = TYPE_E_INVDATAREAD;
            }
            if (FAILED(hr)) return hr;
            vrex::ComPtr<ITypeLib> result;
            hr = vrex::CreateTypeLib(std::move(data), std::u16string(path), result.Put());
            if (FAILED(hr)) return hr;
            if (kind == REGKIND_REGISTER) {
                hr = RegisterTypeLib(result.Get(), path, nullptr);
                if (FAILED(hr)) return hr;
            }
            *lib = result.Detach();
            return S_OK;
        },
        E_OUTOFMEMORY);
}

HRESULT LoadTypeLib(LPCOLESTR path, ITypeLib** lib) noexcept {
    // Paths are always given here, and a type library loaded by path is not registered.
    return LoadTypeLibEx(path, REGKIND_NONE, lib);
}
