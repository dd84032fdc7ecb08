// The module's count of live objects and outstanding server locks, which decides whether the
// library may be unloaded.
//
// Every object of the component raises the count from its construction to its destruction by
// deriving from ModuleCounted: ComObject<T> calls T::ObjectCreated() and T::ObjectDestroyed().
// LockServer raises and lowers it the same way.
#pragma once

#include "vrex/base.h"

namespace vrexlog {

// Raises the count by one; returns the new count.
LONG ModuleLock() noexcept;
// Lowers the count by one; returns the new count.
LONG ModuleUnlock() noexcept;
// The current count: live objects plus server locks.
LONG ModuleLockCount() noexcept;

// The hooks that ComObject<T> calls for every object of the component.
struct ModuleCounted {
    static void ObjectCreated() noexcept { ModuleLock(); }
    static void ObjectDestroyed() noexcept { ModuleUnlock(); }
};

}  // namespace vrexlog
