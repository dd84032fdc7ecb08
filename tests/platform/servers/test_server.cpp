// A small in-process server for the activation and registration tests: one class with a class
// factory, and the four entry points with the unloading rule of a real server (objects alive
// and server locks keep the library loaded).
#include <atomic>
#include <cstdlib>

#include "servers/test_server.h"
#include "vrex/activation.h"
#include "vrex/module.h"
#include "vrex/object.h"
#include "vrex/registrar.h"

#define TEST_SERVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<long> lockCount{0};
std::atomic<long> objectsBuilt{0};

class CCounter : public vrex::ObjectRoot, public IVrexTestCounter {
  public:
    VREX_BEGIN_INTERFACE_MAP(CCounter)
    VREX_INTERFACE_ENTRY(IVrexTestCounter)
    VREX_END_INTERFACE_MAP()

    static void ObjectCreated() {
        ++lockCount;
        ++objectsBuilt;
    }
    static void ObjectDestroyed() { --lockCount; }

    LONG Increment() override { return ++count_; }
    LONG ObjectsBuilt() override { return static_cast<LONG>(objectsBuilt.load()); }

  private:
    std::atomic<LONG> count_{0};
};

class CFactory : public vrex::ObjectRoot, public IClassFactory {
  public:
    VREX_BEGIN_INTERFACE_MAP(CFactory)
    VREX_INTERFACE_ENTRY(IClassFactory)
    VREX_END_INTERFACE_MAP()

    // A client's reference on the factory keeps the library, as in a real server.
    static void ObjectCreated() { ++lockCount; }
    static void ObjectDestroyed() { --lockCount; }

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return vrex::ComObject<CCounter>::CreateAndQuery(riid, object);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock)
            ++lockCount;
        else
            --lockCount;
        return S_OK;
    }
};

// The registration script is the library's "REGISTRY" resource 102, as in a real server.
HRESULT UpdateRegistry(bool doRegister) {
    HMODULE self = vrex::ModuleFromAddress(reinterpret_cast<const void*>(&UpdateRegistry));
    return vrex::UpdateRegistryFromResource(self, 102, doRegister);
}

}  // namespace

TEST_SERVER_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid == CLSID_VrexTestForwarder)
        return CoGetClassObject(CLSID_VrexTestCounter, CLSCTX_INPROC_SERVER, nullptr, riid, object);
    if (!(clsid == CLSID_VrexTestCounter)) return CLASS_E_CLASSNOTAVAILABLE;
    return vrex::ComObject<CFactory>::CreateAndQuery(riid, object);
}

TEST_SERVER_EXPORT HRESULT DllCanUnloadNow() {
    return lockCount.load() == 0 ? S_OK : S_FALSE;
}

TEST_SERVER_EXPORT HRESULT DllRegisterServer() {
    HRESULT hr = UpdateRegistry(true);
    // For the registration tool's tests: a server that fails after it has written its entries.
    if (SUCCEEDED(hr) && std::getenv("VREX_TEST_SERVER_FAIL_LATE")) return E_FAIL;
    return hr;
}

TEST_SERVER_EXPORT HRESULT DllUnregisterServer() {
    // A real server reports nothing here; this one returns the registrar's answer for the tests.
    return UpdateRegistry(false);
}
