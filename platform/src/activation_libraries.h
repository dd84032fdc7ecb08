// The process's table of libraries that activation has loaded.
#pragma once

#include <chrono>
#include <string>

#include "vrex/activation.h"

namespace vrex::activation {

using GetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, LPVOID*);

// Loads the library at `path` unless the table holds it already, and calls its
// DllGetClassObject. CO_E_DLLNOTFOUND or CO_E_ERRORINDLL when that cannot be done.
HRESULT GetClassObjectFrom(const std::string& path, REFCLSID clsid, REFIID riid, LPVOID* object);

// Unloads every library of the table whose DllCanUnloadNow answers S_OK; with a delay, only
// those that agreed at least `delay` ago and were not used since.
void FreeUnusedLibraries(std::chrono::milliseconds delay);

}  // namespace vrex::activation
