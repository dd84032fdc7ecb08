// IUnknown: the root of every interface.
//
// Interfaces are structs of pure virtual functions with single inheritance and no virtual
// destructor, so the vtable slot order is the declaration order and a client built by another
// compiler can call slots by number. Each interface carries its IID as `kIid`; the static member
// does not touch the object layout.
#pragma once

#include "vrex/guid.h"

struct IUnknown {
    static constexpr IID kIid = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};
inline constexpr const IID& IID_IUnknown = IUnknown::kIid;
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
    static constexpr IID kIid = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};
inline constexpr const IID& IID_IClassFactory = IClassFactory::kIid;

namespace vrex {
// The IID of an interface type, for templates.
template <class T>
constexpr const IID& IidOf() {
    return T::kIid;
}
}  // namespace vrex
