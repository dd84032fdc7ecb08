// The serialized form of a type library (vrex/typelib_data.h): writer, checked reader, rules.
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "typelib_names.h"
#include "vrex/com_error.h"
#include "vrex/typelib_data.h"

namespace vrex {
namespace {

constexpr char kMagic[8] = {'V', 'R', 'E', 'X', 'T', 'L', 'B', '1'};
// Limits that keep every count inside the platform's structures (WORD and SHORT fields).
constexpr std::size_t kMaxTypes = 0x7FFF;
constexpr std::size_t kMaxFuncs = 0x7FFF;
constexpr std::size_t kMaxParams = 64;
constexpr BYTE kMaxPointers = 3;
// The smallest encoding of each element, for checking a count against the bytes left.
constexpr std::size_t kMinStr = 4, kMinTypeRef = 7;
constexpr std::size_t kMinType = 1 + 16 + 2 + kMinStr * 2 + 1 + 4 * 3;
constexpr std::size_t kMinImpl = 6;
constexpr std::size_t kMinFunc = 4 + 2 + 2 + kMinStr * 2 + kMinTypeRef + 4;
constexpr std::size_t kMinParam = kMinStr + 2 + kMinTypeRef;
constexpr std::size_t kMinVar = kMinStr * 2 + 4;

// Names are looked up through zero-terminated texts (GetIDsOfNames, IsName): one with a zero
// inside could never be found, and every caller would see it cut short.
bool ValidName(const std::u16string& name) {
    return !name.empty() && name.find(u'\0') == std::u16string::npos;
}

bool KnownScalar(VARTYPE vt) {
    switch (vt) {
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_ERROR:
        case VT_BOOL:
        case VT_VARIANT:
        case VT_UNKNOWN:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
        case VT_USERDEFINED:
            return true;
        default:
            return false;
    }
}

bool ValidType(const TypeLibData& lib, const TypeLibType& t, bool asResult) {
    if (t.pointers > kMaxPointers) return false;
    if (asResult) return t.pointers == 0 && (t.vt == VT_HRESULT || t.vt == VT_VOID);
    if (t.vt == VT_VOID) return t.pointers > 0;
    if (!KnownScalar(t.vt)) return false;
    if (t.vt != VT_USERDEFINED) return t.ref == 0;
    if (t.ref >= lib.types.size()) return false;
    const TypeLibTypeInfo& target = lib.types[t.ref];
    if (target.kind == TKIND_ENUM) return true;
    // Interfaces are passed by pointer only.
    return target.kind == TKIND_INTERFACE && t.pointers > 0;
}

bool ValidFunc(const TypeLibData& lib, const TypeLibFunc& f) {
    // MEMBERID_NIL stands for the type itself, and GetIDsOfNames answers it for "no such name".
    if (!ValidName(f.name) || f.memid == MEMBERID_NIL || f.params.size() > kMaxParams) return false;
    if (f.invkind != INVOKE_FUNC && f.invkind != INVOKE_PROPERTYGET &&
        f.invkind != INVOKE_PROPERTYPUT && f.invkind != INVOKE_PROPERTYPUTREF)
        return false;
    if (!ValidType(lib, f.result, true)) return false;
    constexpr USHORT known = PARAMFLAG_FIN | PARAMFLAG_FOUT | PARAMFLAG_FRETVAL | PARAMFLAG_FOPT;
    for (std::size_t i = 0; i < f.params.size(); ++i) {
        const TypeLibParam& p = f.params[i];
        if (!ValidName(p.name) || (p.flags & ~known) || !ValidType(lib, p.type, false))
            return false;
        if ((p.flags & PARAMFLAG_FOUT) && p.type.pointers == 0) return false;
        if (p.flags & PARAMFLAG_FRETVAL) {
            if (!(p.flags & PARAMFLAG_FOUT) || i + 1 != f.params.size() ||
                f.result.vt != VT_HRESULT)
                return false;
        }
        for (std::size_t j = 0; j < i; ++j)
            if (NamesEqual(f.params[j].name, p.name)) return false;
    }
    return true;
}

bool ValidInterface(const TypeLibData& lib, const TypeLibTypeInfo& t) {
    if (!t.impls.empty() || !t.vars.empty() || t.funcs.size() > kMaxFuncs) return false;
    if (t.base != TypeLibBase::kUnknown && t.base != TypeLibBase::kDispatch) return false;
    if ((t.typeFlags & TYPEFLAG_FDUAL) && t.base != TypeLibBase::kDispatch) return false;
    // One member id per name and one name per member id; get and put of a property share both.
    // Looked up, not compared pairwise: a table of thousands of methods must not take seconds.
    std::unordered_map<std::u16string, MEMBERID> idOfName;
    std::unordered_set<MEMBERID> ids;
    std::set<std::pair<MEMBERID, INVOKEKIND>> members;
    for (const TypeLibFunc& f : t.funcs) {
        if (!ValidFunc(lib, f)) return false;
        auto [named, newName] = idOfName.emplace(FoldedName(f.name), f.memid);
        if (newName ? !ids.insert(f.memid).second : named->second != f.memid) return false;
        if (!members.emplace(f.memid, f.invkind).second) return false;
    }
    return true;
}

HRESULT CheckRules(const TypeLibData& lib) {
    if (!ValidName(lib.name) || lib.types.size() > kMaxTypes) return TYPE_E_INVDATAREAD;
    if (lib.syskind < SYS_WIN16 || lib.syskind > SYS_WIN64) return TYPE_E_INVDATAREAD;
    std::unordered_set<std::u16string> names;
    std::set<std::string> guids;
    for (const TypeLibTypeInfo& t : lib.types) {
        if (!ValidName(t.name) || !names.insert(FoldedName(t.name)).second)
            return TYPE_E_INVDATAREAD;
        if (!(t.guid == GUID_NULL) &&
            !guids.emplace(reinterpret_cast<const char*>(&t.guid), sizeof t.guid).second)
            return TYPE_E_INVDATAREAD;
        switch (t.kind) {
            case TKIND_ENUM:
                if (!t.funcs.empty() || !t.impls.empty() || t.vars.size() > kMaxFuncs)
                    return TYPE_E_INVDATAREAD;
                for (const TypeLibVar& v : t.vars)
                    if (!ValidName(v.name)) return TYPE_E_INVDATAREAD;
                break;
            case TKIND_INTERFACE:
                if (!ValidInterface(lib, t)) return TYPE_E_INVDATAREAD;
                break;
            case TKIND_COCLASS:
                if (!t.funcs.empty() || !t.vars.empty() || t.impls.size() > kMaxFuncs)
                    return TYPE_E_INVDATAREAD;
                for (const TypeLibImpl& impl : t.impls)
                    if (impl.type >= lib.types.size() ||
                        lib.types[impl.type].kind != TKIND_INTERFACE)
                        return TYPE_E_INVDATAREAD;
                break;
            default:
                return TYPE_E_INVDATAREAD;
        }
    }
    return S_OK;
}

struct Writer {
    std::vector<BYTE> out;
    void Bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const BYTE*>(p);
        out.insert(out.end(), b, b + n);
    }
    template <class T>
    void Num(T v) {
        Bytes(&v, sizeof v);
    }
    void Str(const std::u16string& s) {
        Num(static_cast<std::uint32_t>(s.size()));
        for (char16_t c : s) Num(static_cast<std::uint16_t>(c));
    }
    void Guid(const GUID& g) {
        Num(g.Data1);
        Num(g.Data2);
        Num(g.Data3);
        Bytes(g.Data4, 8);
    }
    void Type(const TypeLibType& t) {
        Num(t.vt);
        Num(t.pointers);
        Num(static_cast<std::uint32_t>(t.ref));
    }
};

class Reader {
  public:
    Reader(const BYTE* p, std::size_t n) : p_(p), left_(n) {}
    std::size_t Left() const { return left_; }
    void Bytes(void* out, std::size_t n) {
        if (n > left_) throw ComError(TYPE_E_INVDATAREAD);
        std::memcpy(out, p_, n);
        p_ += n;
        left_ -= n;
    }
    template <class T>
    T Num() {
        T v;
        Bytes(&v, sizeof v);
        return v;
    }
    // A count of elements whose smallest encoding is `minBytes`, checked before any allocation.
    std::size_t Count(std::size_t minBytes, std::size_t limit) {
        auto n = Num<std::uint32_t>();
        if (n > limit || n > left_ / minBytes) throw ComError(TYPE_E_INVDATAREAD);
        return n;
    }
    std::u16string Str() {
        std::size_t n = Count(2, 0x7FFFFFFF);
        std::u16string s(n, u'\0');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char16_t>(Num<std::uint16_t>());
        return s;
    }
    GUID Guid() {
        GUID g;
        g.Data1 = Num<std::uint32_t>();
        g.Data2 = Num<std::uint16_t>();
        g.Data3 = Num<std::uint16_t>();
        Bytes(g.Data4, 8);
        return g;
    }
    TypeLibType Type() {
        TypeLibType t;
        t.vt = Num<VARTYPE>();
        t.pointers = Num<BYTE>();
        t.ref = Num<std::uint32_t>();
        return t;
    }

  private:
    const BYTE* p_;
    std::size_t left_;
};

}  // namespace

HRESULT ValidateTypeLib(const TypeLibData& lib) noexcept {
    return Guard([&] { return CheckRules(lib); }, E_OUTOFMEMORY);
}

std::vector<BYTE> SerializeTypeLib(const TypeLibData& lib) {
    HRESULT rules = ValidateTypeLib(lib);
    if (rules == E_OUTOFMEMORY) throw std::bad_alloc();
    if (FAILED(rules)) throw ComError(E_INVALIDARG);
    Writer w;
    w.Bytes(kMagic, sizeof kMagic);
    w.Guid(lib.guid);
    w.Num(static_cast<std::uint32_t>(lib.lcid));
    w.Num(static_cast<std::uint16_t>(lib.syskind));
    w.Num(lib.major);
    w.Num(lib.minor);
    w.Num(lib.libFlags);
    w.Str(lib.name);
    w.Str(lib.doc);
    w.Str(lib.helpFile);
    w.Num(static_cast<std::uint32_t>(lib.types.size()));
    for (const TypeLibTypeInfo& t : lib.types) {
        w.Num(static_cast<BYTE>(t.kind));
        w.Guid(t.guid);
        w.Num(t.typeFlags);
        w.Str(t.name);
        w.Str(t.doc);
        w.Num(static_cast<BYTE>(t.base));
        w.Num(static_cast<std::uint32_t>(t.impls.size()));
        for (const TypeLibImpl& impl : t.impls) {
            w.Num(static_cast<std::uint32_t>(impl.type));
            w.Num(impl.flags);
        }
        w.Num(static_cast<std::uint32_t>(t.funcs.size()));
        for (const TypeLibFunc& f : t.funcs) {
            w.Num(static_cast<std::int32_t>(f.memid));
            w.Num(static_cast<std::uint16_t>(f.invkind));
            w.Num(f.funcFlags);
            w.Str(f.name);
            w.Str(f.doc);
            w.Type(f.result);
            w.Num(static_cast<std::uint32_t>(f.params.size()));
            for (const TypeLibParam& p : f.params) {
                w.Str(p.name);
                w.Num(p.flags);
                w.Type(p.type);
            }
        }
        w.Num(static_cast<std::uint32_t>(t.vars.size()));
        for (const TypeLibVar& v : t.vars) {
            w.Str(v.name);
            w.Str(v.doc);
            w.Num(static_cast<std::int32_t>(v.value));
        }
    }
    return std::move(w.out);
}

HRESULT ParseTypeLib(const BYTE* bytes, std::size_t size, TypeLibData* out) noexcept {
    if (!out || (!bytes && size)) return E_INVALIDARG;
    if (size < sizeof kMagic || std::memcmp(bytes, kMagic, sizeof kMagic) != 0)
        return TYPE_E_UNSUPFORMAT;
    return Guard(
        [&]() -> HRESULT {
            Reader r(bytes + sizeof kMagic, size - sizeof kMagic);
            TypeLibData lib;
            lib.guid = r.Guid();
            lib.lcid = r.Num<std::uint32_t>();
            lib.syskind = static_cast<SYSKIND>(r.Num<std::uint16_t>());
            lib.major = r.Num<WORD>();
            lib.minor = r.Num<WORD>();
            lib.libFlags = r.Num<WORD>();
            lib.name = r.Str();
            lib.doc = r.Str();
            lib.helpFile = r.Str();
            lib.types.resize(r.Count(kMinType, kMaxTypes));
            for (TypeLibTypeInfo& t : lib.types) {
                t.kind = static_cast<TYPEKIND>(r.Num<BYTE>());
                t.guid = r.Guid();
                t.typeFlags = r.Num<WORD>();
                t.name = r.Str();
                t.doc = r.Str();
                t.base = static_cast<TypeLibBase>(r.Num<BYTE>());
                t.impls.resize(r.Count(kMinImpl, kMaxFuncs));
                for (TypeLibImpl& impl : t.impls) {
                    impl.type = r.Num<std::uint32_t>();
                    impl.flags = r.Num<WORD>();
                }
                t.funcs.resize(r.Count(kMinFunc, kMaxFuncs));
                for (TypeLibFunc& f : t.funcs) {
                    f.memid = r.Num<std::int32_t>();
                    f.invkind = static_cast<INVOKEKIND>(r.Num<std::uint16_t>());
                    f.funcFlags = r.Num<WORD>();
                    f.name = r.Str();
                    f.doc = r.Str();
                    f.result = r.Type();
                    f.params.resize(r.Count(kMinParam, kMaxParams));
                    for (TypeLibParam& p : f.params) {
                        p.name = r.Str();
                        p.flags = r.Num<USHORT>();
                        p.type = r.Type();
                    }
                }
                t.vars.resize(r.Count(kMinVar, kMaxFuncs));
                for (TypeLibVar& v : t.vars) {
                    v.name = r.Str();
                    v.doc = r.Str();
                    v.value = r.Num<std::int32_t>();
                }
            }
            if (r.Left() != 0) return TYPE_E_INVDATAREAD;
            if (FAILED(CheckRules(lib))) return TYPE_E_INVDATAREAD;
            *out = std::move(lib);
            return S_OK;
        },
        E_OUTOFMEMORY);
}

}  // namespace vrex
