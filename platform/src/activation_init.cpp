// CoInitialize and CoUninitialize. With no apartments to set up, a thread's initialisation is a
// count and the kind it asked for, kept so that the platform's answers stay the same: S_FALSE
// for a repeated call, RPC_E_CHANGED_MODE for a change of kind.
#include "vrex/activation.h"

namespace {

constexpr DWORD kKnownFlags =
    COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;

struct ThreadState {
    unsigned count = 0;
    bool apartmentThreaded = false;
};

thread_local ThreadState threadState;

}  // namespace

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) noexcept {
    if (reserved || (coInit & ~kKnownFlags) != 0) return E_INVALIDARG;
    bool apartmentThreaded = (coInit & COINIT_APARTMENTTHREADED) != 0;
    ThreadState& state = threadState;
    if (state.count > 0) {
        if (state.apartmentThreaded != apartmentThreaded) return RPC_E_CHANGED_MODE;
        ++state.count;
        return S_FALSE;
    }
    state.count = 1;
    state.apartmentThreaded = apartmentThreaded;
    return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) noexcept {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() noexcept {
    ThreadState& state = threadState;
    if (state.count > 0) --state.count;
}
