// Activation of in-process servers: from a class id to a class object.
//
//   class id -> HKEY_CLASSES_ROOT\CLSID\{class id}\InprocServer32, default value: the library
//   -> LoadLibraryA, once per process -> GetProcAddress "DllGetClassObject" -> call it.
//
// There are no apartments here: CoInitialize and CoInitializeEx only count per thread, interface
// pointers pass between threads as they are, and activation works on any thread, initialised or
// not. Only CLSCTX_INPROC_SERVER is served.
//
// Status codes, as the platform documents them:
//   E_POINTER                  null out pointer
//   E_INVALIDARG               a class context with bits the platform does not define
//   REGDB_E_CLASSNOTREG        the class key or its InprocServer32 key (or its path) is missing,
//                              or the context asks for no in-process server
//   REGDB_E_INVALIDVALUE       the InprocServer32 default value is not text
//   REGDB_E_READREGDB          the registry could not be read
//   CO_E_DLLNOTFOUND           the library does not load
//   CO_E_ERRORINDLL            the library lacks DllGetClassObject
//   anything else              what DllGetClassObject (or CreateInstance) returned, for
//                              instance CLASS_E_CLASSNOTAVAILABLE
//
// Libraries stay loaded until CoFreeUnusedLibraries finds that their DllCanUnloadNow says
// S_OK. Calls into a library are never made while the table of loaded libraries is locked, so
// a server may activate other classes from inside its own entry points.
#pragma once

#include "vrex/unknown.h"

enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_NO_CODE_DOWNLOAD = 0x400,
    CLSCTX_NO_CUSTOM_MARSHAL = 0x1000,
    CLSCTX_ENABLE_CODE_DOWNLOAD = 0x2000,
    CLSCTX_NO_FAILURE_LOG = 0x4000,
    CLSCTX_DISABLE_AAA = 0x8000,
    CLSCTX_ENABLE_AAA = 0x10000,
    CLSCTX_FROM_DEFAULT_CONTEXT = 0x20000,
    CLSCTX_ACTIVATE_32_BIT_SERVER = 0x40000,
    CLSCTX_ACTIVATE_64_BIT_SERVER = 0x80000,
};
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_SERVER =
    CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

enum COINIT : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};

// A thread asked for an apartment kind other than the one it already has.
inline constexpr HRESULT RPC_E_CHANGED_MODE = MakeHresult(0x80010106);

// Names a remote machine; remote activation is not offered, so it is never looked at.
struct COSERVERINFO;

// S_OK for a thread's first call, S_FALSE for each further one (each wants its CoUninitialize);
// RPC_E_CHANGED_MODE when the thread already chose the other apartment kind; E_INVALIDARG for
// a non-null reserved pointer or unknown flags.
VREX_C_API HRESULT CoInitialize(LPVOID reserved) noexcept;
VREX_C_API HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) noexcept;
// Balances one successful CoInitialize(Ex) of the calling thread; extra calls do nothing.
VREX_C_API void CoUninitialize() noexcept;

VREX_C_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, COSERVERINFO* serverInfo,
                                    REFIID riid, LPVOID* object) noexcept;
// CoGetClassObject for IClassFactory, then CreateInstance(outer, riid, object).
VREX_C_API HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid,
                                    LPVOID* object) noexcept;

// Asks every library that activation loaded whether it can be unloaded (DllCanUnloadNow) and
// unloads those that answer S_OK at once. A library without DllCanUnloadNow stays loaded. An
// object's last Release still runs the library's code for a moment after the library's count
// falls, so call this only when no other thread may be releasing the library's objects.
VREX_C_API void CoFreeUnusedLibraries() noexcept;
// The same with a grace period for such threads: a library that answers S_OK becomes a
// candidate, and is unloaded by a later call made at least `unloadDelay` milliseconds after it
// first agreed, if it was not used meanwhile. 0 means at once; INFINITE the platform's default
// of ten minutes.
VREX_C_API void CoFreeUnusedLibrariesEx(DWORD unloadDelay, DWORD reserved) noexcept;
