// Registration of a module's type library (rules in typelib_registration.h).
#include "module/typelib_registration.h"

#include <climits>
#include <string>

#include "vrex/codepage.h"
#include "vrex/com_error.h"
#include "vrex/com_ptr.h"
#include "vrex/last_error.h"
#include "vrex/typeinfo.h"

namespace vrexlog {

namespace {

// The module's file path as the registry will hold it.
std::u16string ModulePath(HMODULE module) {
    std::string path(PATH_MAX, '\0');
    DWORD n = GetModuleFileNameA(module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) vrex::Throw(HRESULT_FROM_WIN32(GetLastError()));
    path.resize(n);
    return vrex::AnsiToWide(path);
}

vrex::ComPtr<ITypeLib> LoadModuleTypeLib(const std::u16string& path) {
    vrex::ComPtr<ITypeLib> lib;
    vrex::Check(LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.Put()));
    return lib;
}

}  // namespace

HRESULT RegisterModuleTypeLib(HMODULE module) noexcept {
    return vrex::Guard([&] {
        std::u16string path = ModulePath(module);
        vrex::ComPtr<ITypeLib> lib = LoadModuleTypeLib(path);
        std::u16string folder = path.substr(0, path.find_last_of(u'/') + 1);
        if (folder.size() > 1) folder.pop_back();  // "/opt/lib", but "/" stays "/"
        return RegisterTypeLib(lib.Get(), path.c_str(), folder.c_str());
    });
}

HRESULT UnRegisterModuleTypeLib(HMODULE module) noexcept {
    return vrex::Guard([&] {
        vrex::ComPtr<ITypeLib> lib = LoadModuleTypeLib(ModulePath(module));
        TLIBATTR* attr = nullptr;
        vrex::Check(lib->GetLibAttr(&attr));
        TLIBATTR a = *attr;
        lib->ReleaseTLibAttr(attr);
        return UnRegisterTypeLib(a.guid, a.wMajorVerNum, a.wMinorVerNum, a.lcid, a.syskind);
    });
}

}  // namespace vrexlog
