// The class factory that the module caches for a creatable class.
//
// The module keeps one reference of its own on each cached factory; that reference does not keep
// the library loaded. The first reference beyond it, taken when a client gets the factory, raises
// the module's lock count (the factory's count going from 1 to 2), and the release that leaves
// only the module's reference again lowers it (from 2 to 1): DllCanUnloadNow says no while any
// client holds the factory.
#pragma once

#include "vrex/object.h"

namespace vrexlog {

// Builds an object of a creatable class and asks it for `riid`; refuses an outer object.
using InstanceCreator = HRESULT (*)(IUnknown* outer, REFIID riid, void** object);

class CClassFactory : public vrex::ObjectRoot, public IClassFactory {
  public:
    explicit CClassFactory(InstanceCreator creator) noexcept : creator_(creator) {}

    VREX_BEGIN_INTERFACE_MAP(CClassFactory)
    VREX_INTERFACE_ENTRY(IClassFactory)
    VREX_END_INTERFACE_MAP()

    // The count hooks (ComObject<T>::AddRef and Release call them): the count and the module's
    // lock count change together, under the object lock, so a reference taken on one thread and
    // released on another never leaves the lock count off by one, not even for a moment.
    ULONG AddRefPolicy() noexcept;
    ULONG ReleasePolicy() noexcept;

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
    HRESULT LockServer(BOOL lock) override;

    // Builds a factory and gives the caller (the module's cache) its first reference.
    static HRESULT CreateCached(InstanceCreator creator, IClassFactory** out) noexcept;

  private:
    InstanceCreator creator_;
};

// The instance creator of a class T built as every object of the component is: the free-threaded
// marshaler aggregated (T's FinalConstruct) while the builder holds the one reference, then asked
// for `riid`; a failed request destroys the object again, and with it the lock count it raised.
template <class T>
HRESULT CreateObject(IUnknown* outer, REFIID riid, void** object) noexcept {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return vrex::ComObject<T>::CreateAndQuery(riid, object);
}

}  // namespace vrexlog
