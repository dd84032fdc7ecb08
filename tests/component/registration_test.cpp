// DllRegisterServer and DllUnregisterServer of the built libvrexlog.so, loaded into this
// process, against a private hive: the entries written, their removal, and a hive that cannot
// be written.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "VrexLog.h"
#include "component_support.h"
#include "testlib/hive_fixture.h"
#include "vrex/module.h"
#include "vrex/oleauto.h"
#include "vrex/typeinfo.h"

namespace {

using vrex_test::GuidText;
using vrex_test::KeyExists;
using vrex_test::ReadText;
using vrex_test::SubkeyNames;
using vrex_test::ValueNames;
using vrex_test::WriteText;

const std::string kClassKey = "CLSID\\" + GuidText(CLSID_VrexLog);
const std::string kTypeLibKey = "TypeLib\\" + GuidText(LIBID_VREXLOGLib);
// Another server's class, which our registration must leave alone.
const std::string kNeighbourKey = "CLSID\\{0D6E8E3A-1B2C-4D5E-8F90-A1B2C3D4E5F6}";

std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

class RegistrationTest : public vrex_test::HiveTest {
  protected:
    void SetUp() override {
        HiveTest::SetUp();
        library_ = LoadLibraryA(VREXLOG_LIBRARY);
        ASSERT_NE(library_, nullptr);
        register_ = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library_, "DllRegisterServer"));
        unregister_ =
            reinterpret_cast<HRESULT (*)()>(GetProcAddress(library_, "DllUnregisterServer"));
        ASSERT_TRUE(register_ && unregister_);
        path_ = vrex_component::RealPath(VREXLOG_LIBRARY);
        folder_ = path_.substr(0, path_.rfind('/'));
        ASSERT_TRUE(WriteText(HKEY_CLASSES_ROOT, kNeighbourKey, nullptr, "Neighbour Class"));
    }
    void TearDown() override {
        if (library_) FreeLibrary(library_);
        HiveTest::TearDown();
    }

    void ExpectRegistered() {
        EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kClassKey, nullptr), "VrexLog Class");
        EXPECT_EQ(Sorted(SubkeyNames(HKEY_CLASSES_ROOT, kClassKey)),
                  (std::vector<std::string>{"InprocServer32", "Programmable", "TypeLib"}));
        EXPECT_EQ(ValueNames(HKEY_CLASSES_ROOT, kClassKey), std::vector<std::string>{""});
        EXPECT_TRUE(ValueNames(HKEY_CLASSES_ROOT, kClassKey + "\\Programmable").empty());
        EXPECT_TRUE(SubkeyNames(HKEY_CLASSES_ROOT, kClassKey + "\\Programmable").empty());
        EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kClassKey + "\\InprocServer32", nullptr), path_);
        EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kClassKey + "\\InprocServer32", "ThreadingModel"),
                  "Both");
        EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kClassKey + "\\TypeLib", nullptr),
                  GuidText(LIBID_VREXLOGLib));
        // The type library: found at the library's own path, its help folder the library's.
        BSTR where = nullptr;
        EXPECT_EQ(QueryPathOfRegTypeLib(LIBID_VREXLOGLib, 1, 0, 0x0409, &where), S_OK);
        std::string found;
        for (UINT i = 0; where && i < SysStringLen(where); ++i)
            found += static_cast<char>(where[i]);
        SysFreeString(where);
        EXPECT_EQ(found, path_);
        EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kTypeLibKey + "\\1.0\\HELPDIR", nullptr), folder_);
    }

    HMODULE library_ = nullptr;
    HRESULT (*register_)() = nullptr;
    HRESULT (*unregister_)() = nullptr;
    std::string path_, folder_;
};

TEST_F(RegistrationTest, WritesTheClassEntriesAndTheTypeLibrary) {
    ASSERT_EQ(register_(), S_OK);
    ExpectRegistered();
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kNeighbourKey, nullptr), "Neighbour Class");
}

// The class key and Programmable are written anew each time: what was below them goes, and the
// hive ends as it was after the first registration.
TEST_F(RegistrationTest, RegisteringTwiceLeavesOneCopy) {
    ASSERT_EQ(register_(), S_OK);
    const std::string once = vrex_test::ReadFileBytes(hive_);
    ASSERT_TRUE(WriteText(HKEY_CLASSES_ROOT, kClassKey + "\\Stale", nullptr, "left over"));
    ASSERT_TRUE(WriteText(HKEY_CLASSES_ROOT, kClassKey, "Extra", "left over"));
    ASSERT_TRUE(WriteText(HKEY_CLASSES_ROOT, kClassKey + "\\Programmable\\Old", nullptr, "x"));
    ASSERT_TRUE(WriteText(HKEY_CLASSES_ROOT, kClassKey + "\\InprocServer32", nullptr, "/old.so"));

    ASSERT_EQ(register_(), S_OK);
    ExpectRegistered();
    EXPECT_EQ(vrex_test::ReadFileBytes(hive_), once);
}

TEST_F(RegistrationTest, UnregisteringRemovesTheClassKeyAndKeepsClsid) {
    ASSERT_EQ(register_(), S_OK);
    EXPECT_EQ(unregister_(), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "CLSID"));
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kNeighbourKey, nullptr), "Neighbour Class");
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTypeLibKey + "\\1.0"));
    BSTR where = nullptr;
    EXPECT_NE(QueryPathOfRegTypeLib(LIBID_VREXLOGLib, 1, 0, 0x0409, &where), S_OK);
    SysFreeString(where);

    // Nothing left to remove is not a failure.
    EXPECT_EQ(unregister_(), S_OK);
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "CLSID"));
}

// Dozens of values go in, the type library's among them, in one replace of the hive each way:
// by the entry points called in this process and by vrexregsvr around them.
TEST_F(RegistrationTest, RegisteringAndUnregisteringReplaceTheHiveOnceEach) {
    vrex_test::HiveWatch watch(dir_.Path(), "registry.reg");
    auto renames = [&] {
        int opens = 0, renamed = 0;
        watch.Take(&opens, &renamed);
        return renamed;
    };
    auto tool = [&](std::vector<std::string> args) {
        args.push_back(VREXLOG_LIBRARY);
        return vrex_component::RunProgram(VREXREGSVR, args).status == 0 ? S_OK : E_FAIL;
    };
    struct Way {
        const char* name;
        std::function<HRESULT()> registers, unregisters;
    };
    const Way ways[] = {
        {"entry points", register_, unregister_},
        {"vrexregsvr", [&] { return tool({"-s"}); },
         [&] {
             return tool({"-s", "-u"});
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        renames();
        ASSERT_EQ(way.registers(), S_OK);
        EXPECT_EQ(renames(), 1);
        ExpectRegistered();
        ASSERT_EQ(way.unregisters(), S_OK);
        EXPECT_EQ(renames(), 1);
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTypeLibKey));
    }
}

// A hive without write permission refuses the script's first write; the failure is returned as
// it is, nothing of the class stays, and the type library is not registered.
TEST_F(RegistrationTest, HiveThatCannotBeWrittenFailsAndRegistersNoTypeLibrary) {
    const std::string before = vrex_test::ReadFileBytes(hive_);
    ASSERT_EQ(::chmod(hive_.c_str(), 0444), 0);
    EXPECT_EQ(register_(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    ASSERT_EQ(::chmod(hive_.c_str(), 0644), 0);
    EXPECT_EQ(vrex_test::ReadFileBytes(hive_), before);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTypeLibKey));
    EXPECT_EQ(unregister_(), S_OK) << "unregistering reports nothing";
}

}  // namespace
