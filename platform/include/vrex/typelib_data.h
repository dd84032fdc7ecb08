// A type library as data: the description a component writes in C++, and its serialized form,
// which the component carries as its resource "TYPELIB" 1 and LoadTypeLib parses.
//
// Serialized form, little-endian, no padding:
//
//   magic      8 bytes "VREXTLB1"
//   library    GUID(16) lcid:u32 syskind:u16 major:u16 minor:u16 libFlags:u16
//              name:str doc:str helpFile:str
//   types      count:u32, then each type:
//                kind:u8 (TYPEKIND: 0 enum, 3 interface, 5 coclass) guid:GUID typeFlags:u16
//                name:str doc:str base:u8 (interfaces: 0 IUnknown, 1 IDispatch)
//                impls   count:u32, each  type:u32 (index in the library) flags:u16
//                funcs   count:u32, each  memid:i32 invkind:u16 funcFlags:u16 name:str doc:str
//                                          result:type  params count:u32, each
//                                          name:str flags:u16 type:type
//                vars    count:u32, each  name:str doc:str value:i32
//   end        nothing may follow
//
//   str        length:u32 in UTF-16 units, then the units
//   type       vt:u16 pointers:u8 (levels of VT_PTR around vt) ref:u32 (VT_USERDEFINED: index of
//              a type in the library; otherwise 0)
//
// Nothing is trusted: every count is checked against the bytes that are left before anything is
// allocated, references must name a type of the library, kinds, invoke kinds and variant types
// must be ones this layer knows, a retval must be the last parameter and an out pointer, member
// ids are unique within a type (a property's get and put share one) and never MEMBERID_NIL, and
// names are never empty and hold no zero unit (they are looked up as zero-terminated texts). A
// blob that breaks any rule is refused with TYPE_E_UNSUPFORMAT (wrong magic) or
// TYPE_E_INVDATAREAD (damage).
#pragma once

#include <string>
#include <vector>

#include "vrex/typeinfo.h"

namespace vrex {

struct TypeLibType {
    VARTYPE vt = VT_EMPTY;
    BYTE pointers = 0;
    UINT ref = 0;  // VT_USERDEFINED: index of the type in the library
};

struct TypeLibParam {
    std::u16string name;
    USHORT flags = PARAMFLAG_FIN;
    TypeLibType type;
};

struct TypeLibFunc {
    MEMBERID memid = 0;
    INVOKEKIND invkind = INVOKE_FUNC;
    WORD funcFlags = 0;
    std::u16string name;
    std::u16string doc;
    TypeLibType result{VT_HRESULT, 0, 0};
    std::vector<TypeLibParam> params;
};

struct TypeLibVar {
    std::u16string name;
    std::u16string doc;
    LONG value = 0;
};

struct TypeLibImpl {
    UINT type = 0;
    WORD flags = 0;
};

enum class TypeLibBase : BYTE { kUnknown = 0, kDispatch = 1 };

struct TypeLibTypeInfo {
    TYPEKIND kind = TKIND_INTERFACE;
    GUID guid = GUID_NULL;
    WORD typeFlags = 0;
    std::u16string name;
    std::u16string doc;
    TypeLibBase base = TypeLibBase::kDispatch;
    std::vector<TypeLibImpl> impls;  // a coclass's interfaces
    std::vector<TypeLibFunc> funcs;  // an interface's methods, in table order
    std::vector<TypeLibVar> vars;    // an enum's values
};

struct TypeLibData {
    GUID guid = GUID_NULL;
    LCID lcid = 0;
    SYSKIND syskind = SYS_WIN64;
    WORD major = 0;
    WORD minor = 0;
    WORD libFlags = 0;
    std::u16string name;
    std::u16string doc;
    std::u16string helpFile;
    std::vector<TypeLibTypeInfo> types;
};

// The serialized form; throws ComError(E_INVALIDARG) for a description that breaks the rules
// above, so a bad description never produces a blob that the parser would refuse.
VREX_API std::vector<BYTE> SerializeTypeLib(const TypeLibData& lib);
// S_OK and `*out`, TYPE_E_UNSUPFORMAT or TYPE_E_INVDATAREAD.
VREX_API HRESULT ParseTypeLib(const BYTE* bytes, std::size_t size, TypeLibData* out) noexcept;
// Checks the rules; S_OK or TYPE_E_INVDATAREAD.
VREX_API HRESULT ValidateTypeLib(const TypeLibData& lib) noexcept;

// An ITypeLib over a parsed description.
VREX_API HRESULT CreateTypeLib(TypeLibData lib, std::u16string path, ITypeLib** out) noexcept;

}  // namespace vrex
