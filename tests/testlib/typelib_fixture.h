// VREXLOGLib for the tests: its bytes as the component describes it, and the library loaded from
// a type library file or from a module that carries it as its resource "TYPELIB" 1 (the module
// tests name theirs VREXLOG_TYPELIB_MODULE).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/type_library.h"
#include "vrex/codepage.h"
#include "vrex/com_ptr.h"
#include "vrex/typeinfo.h"

namespace vrex_test {

// A file name as the type library calls take it: they give it back to the file calls in the
// code page.
inline std::u16string WidePath(const std::string& path) {
    return vrex::AnsiToWide(path);
}

// VREXLOGLib serialized, byte for byte what the build writes into the module.
inline std::string VrexLogLibBytes() {
    const std::vector<BYTE> bytes = vrex::SerializeTypeLib(vrexlog::VrexLogTypeLibrary());
    return std::string(bytes.begin(), bytes.end());
}

// The library in a file or module; null, and the test failed, when it does not load.
inline vrex::ComPtr<ITypeLib> LoadLib(const std::string& path) {
    vrex::ComPtr<ITypeLib> lib;
    EXPECT_EQ(S_OK, LoadTypeLib(WidePath(path).c_str(), lib.Put())) << path;
    return lib;
}

// The description of `guid` in the library of a file or module; null, and the test failed, when
// there is none.
inline vrex::ComPtr<ITypeInfo> InfoOf(const std::string& path, const GUID& guid) {
    vrex::ComPtr<ITypeLib> lib = LoadLib(path);
    vrex::ComPtr<ITypeInfo> info;
    if (lib) {
        EXPECT_EQ(S_OK, lib->GetTypeInfoOfGuid(guid, info.Put()));
    }
    return info;
}

}  // namespace vrex_test
