// The module object: one per loaded library. It holds the table of creatable classes, the
// library's instance handle (to find its resources and its file), the type library's id and the
// factory lock, and answers the four entry points.
//
// Start (Init) and end (Term) are run by the library's application object when the library is
// loaded and unloaded; between them any thread may call the rest.
#pragma once

#include <span>

#include "module/class_table.h"
#include "vrex/sync.h"

namespace vrexlog {

class CVrexLogModule {
  public:
    CVrexLogModule() = default;
    CVrexLogModule(const CVrexLogModule&) = delete;
    CVrexLogModule& operator=(const CVrexLogModule&) = delete;
    ~CVrexLogModule() { Term(); }

    // Takes the class table, the instance handle and the type library id, and runs each class's
    // start hook.
    void Init(std::span<ClassEntry> classes, HMODULE instance, const GUID& libid) noexcept;
    // Releases the cached class factories, runs each class's end hook and drops the cached type
    // information. Running it twice does nothing more.
    void Term() noexcept;

    HMODULE Instance() const noexcept { return instance_; }
    // The type library's id; the dispatch of every object answers from it.
    const GUID& LibId() const noexcept { return libid_; }

    // DllGetClassObject: the class's factory, built on first request under the factory lock.
    HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** object) noexcept;
    // DllCanUnloadNow: S_OK only when no object and no lock is outstanding.
    HRESULT CanUnloadNow() const noexcept;
    // DllRegisterServer: every class's entries, then the type library; the first failure ends it.
    HRESULT RegisterServer() noexcept;
    // DllUnregisterServer: removes both; failures are not reported.
    HRESULT UnregisterServer() noexcept;

  private:
    std::span<ClassEntry> classes_;
    HMODULE instance_ = nullptr;
    GUID libid_ = GUID_NULL;
    bool started_ = false;
    vrex::CriticalSection factoryLock_;
};

}  // namespace vrexlog
