// The component's one creatable class, VrexLog, and its entry in the class table.
#include "module/class_table.h"

#include "VrexLog.h"
#include "manager/root_object.h"
#include "vrex/registrar.h"

namespace vrexlog {

namespace {

// The registration script: resource "REGISTRY" 102.
constexpr WORD kVrexLogScript = 102;

HRESULT UpdateVrexLogRegistry(HMODULE module, bool doRegister) noexcept {
    return vrex::UpdateRegistryFromResource(module, kVrexLogScript, doRegister);
}

void NoStartEnd(bool) noexcept {}

ClassEntry g_classes[] = {
    {&CLSID_VrexLog, &UpdateVrexLogRegistry, &CClassFactory::CreateCached, &CreateObject<CVrexLog>,
     nullptr, &NoStartEnd, nullptr},
};

}  // namespace

std::span<ClassEntry> VrexLogClasses() noexcept {
    return g_classes;
}

}  // namespace vrexlog
