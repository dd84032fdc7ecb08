// The library's four exports, as activation and the registration tool find them by name. They
// are the only names that libvrexlog.so makes visible (module/libvrexlog.map).
#pragma once

#include "vrex/unknown.h"

#define VREXLOG_EXPORT extern "C" __attribute__((visibility("default")))

// S_OK when no object of the component is alive and no lock is held; S_FALSE otherwise.
VREXLOG_EXPORT HRESULT DllCanUnloadNow() noexcept;
// The class factory of VrexLog, asked for `riid`; CLASS_E_CLASSNOTAVAILABLE for another class.
VREXLOG_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) noexcept;
// Writes the class's registry entries, then registers the type library.
VREXLOG_EXPORT HRESULT DllRegisterServer() noexcept;
// Removes both; always S_OK.
VREXLOG_EXPORT HRESULT DllUnregisterServer() noexcept;
