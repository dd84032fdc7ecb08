// Class ids as text, and names (braced GUIDs, ProgIDs, version-independent ProgIDs) to class ids.
#include "support/guid_text.h"

#include "testlib/hive_fixture.h"

namespace {

constexpr CLSID kCurrent = {
    0x0a1b2c3d, 0x4e5f, 0x6071, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};
constexpr CLSID kOld = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const char kCurrentText[] = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";

TEST(GuidTextTest, GuidToStringGivesTheBracedUpperCaseForm) {
    EXPECT_EQ(kCurrentText, vrexlog::GuidToString(kCurrent));
    EXPECT_EQ("{00000000-0000-0000-0000-000000000000}", vrexlog::GuidToString(GUID_NULL));
}

class ClsidFromNameTest : public vrex_test::HiveTest {
  protected:
    void SetUp() override {
        HiveTest::SetUp();
        WriteHive(std::string("REGEDIT4\n") + "[HKEY_CLASSES_ROOT\\Vrex.Log.2\\CLSID]\n@=\"" +
                  kCurrentText + "\"\n" +
                  "[HKEY_CLASSES_ROOT\\Vrex.Log.1\\CLSID]\n"
                  "@=\"{11111111-2222-3333-4444-555555555555}\"\n"
                  "[HKEY_CLASSES_ROOT\\Vrex.Log\\CurVer]\n@=\"Vrex.Log.2\"\n"
                  "[HKEY_CLASSES_ROOT\\Vrex.Stale\\CurVer]\n@=\"Vrex.Gone.9\"\n"
                  "[HKEY_CLASSES_ROOT\\Vrex.Blank\\CurVer]\n");
    }
};

TEST_F(ClsidFromNameTest, EachKindOfName) {
    struct Row {
        const char* name;
        HRESULT status;
        CLSID clsid;
    };
    const CLSID untouched = {0xdeadbeef, 0, 0, {0}};
    const Row rows[] = {
        {kCurrentText, S_OK, kCurrent},
        {"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", S_OK, kCurrent},
        {"{not a guid}", CO_E_CLASSSTRING, untouched},
        {"Vrex.Log.1", S_OK, kOld},
        {"vrex.log.2", S_OK, kCurrent},
        {"Vrex.Log", S_OK, kCurrent},                 // through CurVer
        {"Vrex.Stale", CO_E_CLASSSTRING, untouched},  // CurVer names nothing registered
        {"Vrex.Blank", CO_E_CLASSSTRING, untouched},  // CurVer without a value
        {"Vrex.Missing", CO_E_CLASSSTRING, untouched},
        {"", CO_E_CLASSSTRING, untouched},
    };
    for (const Row& row : rows) {
        CLSID clsid = untouched;
        EXPECT_EQ(row.status, vrexlog::ClsidFromName(row.name, &clsid)) << row.name;
        EXPECT_EQ(row.clsid, clsid) << row.name;
    }
    CLSID clsid;
    EXPECT_EQ(E_POINTER, vrexlog::ClsidFromName(nullptr, &clsid));
    EXPECT_EQ(E_POINTER, vrexlog::ClsidFromName("Vrex.Log", nullptr));
}

}  // namespace
