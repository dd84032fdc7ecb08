// The module object (rules in vrexlog_module.h).
#include "module/vrexlog_module.h"

#include "lifetime/module_state.h"
#include "module/typelib_registration.h"
#include "vrex/com_error.h"
#include "vrex/com_ptr.h"
#include "vrex/dispatch_impl.h"
#include "vrex/registry_batch.h"

namespace vrexlog {

void CVrexLogModule::Init(std::span<ClassEntry> classes, HMODULE instance,
                          const GUID& libid) noexcept {
    classes_ = classes;
    instance_ = instance;
    libid_ = libid;
    started_ = true;
    for (ClassEntry& entry : classes_)
        if (entry.startEnd) entry.startEnd(true);
}

void CVrexLogModule::Term() noexcept {
    if (!started_) return;
    started_ = false;
    for (ClassEntry& entry : classes_) {
        // The cache is an atomic raw pointer (a ComPtr cannot be swapped atomically); the
        // reference it held is taken over at once and given back here.
        vrex::ComPtr<IClassFactory>::Adopt(entry.cachedFactory.exchange(nullptr)).Reset();
        if (entry.startEnd) entry.startEnd(false);
    }
    classes_ = {};
    vrex::ReleaseCachedTypeInfo();
}

HRESULT CVrexLogModule::GetClassObject(REFCLSID clsid, REFIID riid, void** object) noexcept {
    if (!object) return E_POINTER;
    *object = nullptr;
    return vrex::Guard([&]() -> HRESULT {
        for (ClassEntry& entry : classes_) {
            if (!(*entry.clsid == clsid)) continue;
            IClassFactory* factory = entry.cachedFactory.load(std::memory_order_acquire);
            if (!factory) {
                // A second thread that arrives meanwhile waits here and takes the same factory.
                vrex::ScopedLock hold(factoryLock_);
                factory = entry.cachedFactory.load(std::memory_order_acquire);
                if (!factory) {
                    vrex::ComPtr<IClassFactory> built;
                    vrex::Check(entry.createFactory(entry.createInstance, built.Put()));
                    // The cache's reference; it is given back by Term.
                    factory = built.Detach();
                    entry.cachedFactory.store(factory, std::memory_order_release);
                }
            }
            return factory->QueryInterface(riid, object);
        }
        return CLASS_E_CLASSNOTAVAILABLE;
    });
}

HRESULT CVrexLogModule::CanUnloadNow() const noexcept {
    // Nothing of the platform's own stays outstanding in a library: the count is the whole test.
    return ModuleLockCount() == 0 ? S_OK : S_FALSE;
}

// Both write the hive once, in a batch of their own or in their caller's, and a registration
// that fails writes nothing.
HRESULT CVrexLogModule::RegisterServer() noexcept {
    vrex::RegistryBatch batch;
    for (ClassEntry& entry : classes_) {
        HRESULT hr = entry.updateRegistry(instance_, true);
        if (FAILED(hr)) return hr;
    }
    HRESULT hr = RegisterModuleTypeLib(instance_);
    if (FAILED(hr)) return hr;
    return HRESULT_FROM_WIN32(batch.Commit());
}

HRESULT CVrexLogModule::UnregisterServer() noexcept {
    vrex::RegistryBatch batch;
    for (ClassEntry& entry : classes_) entry.updateRegistry(instance_, false);
    UnRegisterModuleTypeLib(instance_);
    batch.Commit();
    return S_OK;
}

}  // namespace vrexlog
