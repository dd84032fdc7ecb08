// Registration of the type library that a module carries as its resource "TYPELIB" 1.
#pragma once

#include "vrex/module.h"

namespace vrexlog {

// Registers the type library with the module's own file as its location and the folder that
// holds the file as its help folder.
HRESULT RegisterModuleTypeLib(HMODULE module) noexcept;
// Unregisters it by the identity, version, locale and platform recorded in the resource.
HRESULT UnRegisterModuleTypeLib(HMODULE module) noexcept;

}  // namespace vrexlog
