// The cached class factory (rules in class_factory.h).
#include "module/class_factory.h"

#include <atomic>

#include "lifetime/module_state.h"
#include "vrex/com_error.h"

namespace vrexlog {

namespace {

// Locks taken through LockServer and not yet given back. A LockServer(FALSE) without a matching
// TRUE is refused: letting it lower the module's count would let that count reach 0 while an
// object is still alive, and the library would be unloaded under it.
constinit std::atomic<LONG> g_serverLocks{0};

}  // namespace

ULONG CClassFactory::AddRefPolicy() noexcept {
    vrex::ScopedLock hold(*this);
    ULONG n = InternalAddRef();
    if (n == 2) ModuleLock();
    return n;
}

ULONG CClassFactory::ReleasePolicy() noexcept {
    vrex::ScopedLock hold(*this);
    ULONG n = InternalRelease();
    if (n == 1) ModuleUnlock();
    return n;
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return vrex::Guard([&] { return creator_(nullptr, riid, object); });
}

HRESULT CClassFactory::LockServer(BOOL lock) {
    if (lock) {
        g_serverLocks.fetch_add(1, std::memory_order_acq_rel);
        ModuleLock();
        return S_OK;
    }
    LONG held = g_serverLocks.load(std::memory_order_acquire);
    do {
        if (held <= 0) return E_UNEXPECTED;
    } while (!g_serverLocks.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel));
    ModuleUnlock();
    return S_OK;
}

HRESULT CClassFactory::CreateCached(InstanceCreator creator, IClassFactory** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!creator) return E_INVALIDARG;
    vrex::ComPtr<vrex::ComObject<CClassFactory>> factory;
    HRESULT hr = vrex::ComObject<CClassFactory>::Create(factory, creator);
    if (FAILED(hr)) return hr;
    *out = factory.Detach();
    return S_OK;
}

}  // namespace vrexlog
