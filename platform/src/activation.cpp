// CoGetClassObject, CoCreateInstance and CoFreeUnusedLibraries: from a class id to the server
// library registered for it.
#include "vrex/activation.h"

#include <cstdlib>
#include <string>

#include "activation_libraries.h"
#include "guid_text.h"
#include "vrex/com_error.h"
#include "vrex/com_ptr.h"
#include "vrex/registry.h"

namespace {

constexpr DWORD kKnownContexts =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER |
    CLSCTX_NO_CODE_DOWNLOAD | CLSCTX_NO_CUSTOM_MARSHAL | CLSCTX_ENABLE_CODE_DOWNLOAD |
    CLSCTX_NO_FAILURE_LOG | CLSCTX_DISABLE_AAA | CLSCTX_ENABLE_AAA | CLSCTX_FROM_DEFAULT_CONTEXT |
    CLSCTX_ACTIVATE_32_BIT_SERVER | CLSCTX_ACTIVATE_64_BIT_SERVER;

HRESULT FromRegistryStatus(LONG status) {
    if (status == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ||
        status == static_cast<LONG>(ERROR_PATH_NOT_FOUND))
        return REGDB_E_CLASSNOTREG;
    return REGDB_E_READREGDB;
}

// "%NAME%" replaced by the environment's value; unknown names stay as they are.
std::string ExpandEnvironment(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t open = text.find('%', i);
        std::size_t close = open == std::string::npos ? open : text.find('%', open + 1);
        if (close == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, open - i);
        std::string name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            out += value;
            i = close + 1;
        } else {
            // Keep the '%' and look again from the closing one, which may open a known name.
            out.append(text, open, close - open);
            i = close;
        }
    }
    return out;
}

// The library registered for `clsid` in HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32.
HRESULT FindInprocServer(REFCLSID clsid, std::string* path) {
    const std::string classKey = "CLSID\\" + vrex::GuidText(clsid);
    vrex::RegKey cls, server;
    LONG status = RegOpenKeyExA(HKEY_CLASSES_ROOT, classKey.c_str(), 0, KEY_READ, cls.Put());
    if (status != 0) return FromRegistryStatus(status);
    status = RegOpenKeyExA(cls.Get(), "InprocServer32", 0, KEY_READ, server.Put());
    if (status != 0) return FromRegistryStatus(status);

    std::string value;
    DWORD type = 0;
    for (int attempt = 0;; ++attempt) {
        DWORD size = static_cast<DWORD>(value.size());
        status = RegQueryValueExA(server.Get(), nullptr, nullptr, &type,
                                  value.empty() ? nullptr : reinterpret_cast<BYTE*>(value.data()),
                                  &size);
        if (status == static_cast<LONG>(ERROR_MORE_DATA) || (status == 0 && value.size() < size)) {
            if (attempt > 8) return REGDB_E_READREGDB;  // it keeps changing under us
            value.resize(size);
            continue;
        }
        if (status != 0) return FromRegistryStatus(status);
        value.resize(size);
        break;
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) return REGDB_E_INVALIDVALUE;
    if (std::size_t nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
    if (type == REG_EXPAND_SZ) value = ExpandEnvironment(value);
    if (value.empty()) return REGDB_E_CLASSNOTREG;
    *path = std::move(value);
    return S_OK;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, COSERVERINFO* /*serverInfo*/,
                         REFIID riid, LPVOID* object) noexcept {
    if (!object) return E_POINTER;
    *object = nullptr;
    if ((clsContext & ~kKnownContexts) != 0) return E_INVALIDARG;
    // Only in-process servers exist here; a class is not registered for any other kind.
    if ((clsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    return vrex::Guard(
        [&]() -> HRESULT {
            std::string path;
            HRESULT hr = FindInprocServer(clsid, &path);
            if (FAILED(hr)) return hr;
            hr = vrex::activation::GetClassObjectFrom(path, clsid, riid, object);
            if (FAILED(hr)) *object = nullptr;  // whatever the library left there is not ours
            return hr;
        },
        E_OUTOFMEMORY);
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid,
                         LPVOID* object) noexcept {
    if (!object) return E_POINTER;
    *object = nullptr;
    return vrex::Guard([&]() -> HRESULT {
        vrex::ComPtr<IClassFactory> factory;
        HRESULT hr =
            CoGetClassObject(clsid, clsContext, nullptr, IID_IClassFactory, factory.PutVoid());
        if (FAILED(hr)) return hr;
        hr = factory->CreateInstance(outer, riid, object);
        if (FAILED(hr)) *object = nullptr;
        return hr;
    });
}

void CoFreeUnusedLibraries() noexcept {
    CoFreeUnusedLibrariesEx(0, 0);
}

void CoFreeUnusedLibrariesEx(DWORD unloadDelay, DWORD /*reserved*/) noexcept {
    constexpr DWORD kInfinite = 0xFFFFFFFFu;
    constexpr DWORD kDefaultDelay = 10 * 60 * 1000;
    DWORD delay = unloadDelay == kInfinite ? kDefaultDelay : unloadDelay;
    vrex::Guard([&] { vrex::activation::FreeUnusedLibraries(std::chrono::milliseconds(delay)); });
}
