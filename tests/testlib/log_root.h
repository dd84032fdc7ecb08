// A private log root for tests of the component: a fresh folder named as "CommonAppDataRoot" in
// the test program's private registry hive (VREX_REGISTRY, set up by test_main.cpp), so that
// every log a test opens lives under it. The type library VREXLOGLib is registered in the same
// hive, so that the objects answer late-bound calls.
#pragma once

#include <stdexcept>
#include <string>

#include "testlib/test_support.h"
#include "testlib/typelib_fixture.h"
#include "vrex/com_ptr.h"
#include "vrex/registry.h"
#include "vrex/typeinfo.h"

namespace vrex_test {

class LogRoot {
  public:
    LogRoot() {
        SetRoot(dir_.Path());
        RegisterTypeLibrary();
    }
    LogRoot(const LogRoot&) = delete;
    LogRoot& operator=(const LogRoot&) = delete;
    ~LogRoot() { SetRoot(""); }

    const std::string& Root() const { return dir_.Path(); }
    std::string Folder() const { return dir_.File("VrexLog"); }
    // The log file of a dictionary id spelled as given.
    std::string LogFile(const std::string& dictUuid) const {
        return Folder() + "/" + dictUuid + ".vdl";
    }

    // Names `root` as the common data root; an empty text removes the value.
    static void SetRoot(const std::string& root) {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvale SW\\VREX6\\Folders", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
            throw std::runtime_error("cannot create the settings key");
        LSTATUS status;
        if (root.empty()) {
            status = RegDeleteValueA(key, "CommonAppDataRoot");
            if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
        } else {
            status = RegSetValueExA(key, "CommonAppDataRoot", 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(root.c_str()),
                                    static_cast<DWORD>(root.size() + 1));
        }
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) throw std::runtime_error("cannot write CommonAppDataRoot");
    }

  private:
    void RegisterTypeLibrary() {
        const std::string file = dir_.File("VrexLog.tlb");
        WriteFileBytes(file, VrexLogLibBytes());
        vrex::ComPtr<ITypeLib> lib;
        if (FAILED(LoadTypeLibEx(WidePath(file).c_str(), REGKIND_REGISTER, lib.Put())))
            throw std::runtime_error("cannot register VREXLOGLib");
    }

    TempDir dir_;
};

}  // namespace vrex_test
