// The library's four exports and its application object, whose construction and destruction
// are the module's start and end.
#include "module/module_entry.h"
#include "VrexLog.h"
#include "module/class_table.h"
#include "module/vrexlog_module.h"

namespace vrexlog {
namespace {

// Built and destroyed in this order in this file, so the module exists before the application
// object starts it and still exists when it is ended.
CVrexLogModule g_module;

class CVrexLogApp {
  public:
    CVrexLogApp() noexcept {
        g_module.Init(VrexLogClasses(), vrex::ModuleFromAddress(&g_module), LIBID_VREXLOGLib);
    }
    // The open-log table, a static object of its own, forgets its entries when the library's
    // statics are destroyed.
    ~CVrexLogApp() { g_module.Term(); }
};

CVrexLogApp g_app;

}  // namespace
}  // namespace vrexlog

VREXLOG_EXPORT HRESULT DllCanUnloadNow() noexcept {
    return vrexlog::g_module.CanUnloadNow();
}

VREXLOG_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) noexcept {
    return vrexlog::g_module.GetClassObject(clsid, riid, object);
}

VREXLOG_EXPORT HRESULT DllRegisterServer() noexcept {
    return vrexlog::g_module.RegisterServer();
}

VREXLOG_EXPORT HRESULT DllUnregisterServer() noexcept {
    return vrexlog::g_module.UnregisterServer();
}
