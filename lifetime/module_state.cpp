// The module's lock count (rules in module_state.h).
#include "lifetime/module_state.h"

#include <atomic>

namespace vrexlog {

namespace {
// Constant-initialised, so objects built while other statics are still being constructed count
// correctly.
constinit std::atomic<LONG> g_lockCount{0};
}  // namespace

LONG ModuleLock() noexcept {
    return g_lockCount.fetch_add(1, std::memory_order_acq_rel) + 1;
}

LONG ModuleUnlock() noexcept {
    return g_lockCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

LONG ModuleLockCount() noexcept {
    return g_lockCount.load(std::memory_order_acquire);
}

}  // namespace vrexlog
