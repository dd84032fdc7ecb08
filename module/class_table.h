// The table of creatable classes: what the module knows of each class it serves.
#pragma once

#include <atomic>
#include <span>

#include "module/class_factory.h"
#include "vrex/module.h"

namespace vrexlog {

struct ClassEntry {
    const CLSID* clsid;
    // Writes (or, with false, removes) the class's registration entries.
    HRESULT (*updateRegistry)(HMODULE module, bool doRegister) noexcept;
    // Builds the class factory that the module caches, with the caller's reference.
    HRESULT (*createFactory)(InstanceCreator creator, IClassFactory** out) noexcept;
    // Builds an object of the class; refuses an outer object.
    InstanceCreator createInstance;
    // The description object browsers show; null for none. No component categories are kept.
    const char* description;
    // Run with true at module start and false at module end.
    void (*startEnd)(bool starting) noexcept;
    // Empty until the first request; written once, under the module's factory lock.
    std::atomic<IClassFactory*> cachedFactory;
};

// The component's classes: one entry, VrexLog.
std::span<ClassEntry> VrexLogClasses() noexcept;

}  // namespace vrexlog
