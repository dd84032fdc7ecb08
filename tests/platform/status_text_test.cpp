// The platform's message texts: the codes it hands out, as system errors and as HRESULTs, the
// message function's buffer rules, and the hive's line and reason carried by ERROR_BADDB.
#include <algorithm>
#include <string>

#include "testlib/hive_fixture.h"
#include "vrex/status_text.h"

namespace {

using vrex_test::Key;

using StatusTextTest = vrex_test::HiveTest;

std::string Message(DWORD id, DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM) {
    char buffer[1024];
    const DWORD n = FormatMessageA(flags, nullptr, id, 0, buffer, sizeof buffer, nullptr);
    return std::string(buffer, n);
}

TEST_F(StatusTextTest, SystemErrorsAndTheirResultsReadTheSameWithThePlatformsLineEnding) {
    const std::string sharing =
        "The process cannot access the file because it is being used by another process.";
    EXPECT_EQ(Message(32), sharing + "\r\n");
    EXPECT_EQ(Message(0x80070020u), sharing + "\r\n");
    EXPECT_EQ(Message(32, FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | 80),
              sharing);
    EXPECT_EQ(vrex::StatusText(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)), sharing);
    EXPECT_EQ(vrex::StatusText(E_FAIL), "Unspecified error.");
    EXPECT_EQ(vrex::StatusText(E_UNEXPECTED), "Catastrophic failure.");
    EXPECT_EQ(vrex::StatusText(REGDB_E_CLASSNOTREG), "Class not registered.");
    EXPECT_EQ(vrex::StatusText(static_cast<HRESULT>(0x8123ABCDu)), "Unknown status 0x8123ABCD.");

    char16_t wide[128];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0,
                                   wide, 128, nullptr);
    EXPECT_EQ(std::u16string(wide, n), u"Access is denied.\r\n");
}

TEST_F(StatusTextTest, RefusalsSetTheLastError) {
    char buffer[8];
    SetLastError(0);
    EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x8123ABCDu, 0, buffer,
                                 sizeof buffer, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 32, 0, buffer, sizeof buffer,
                                 nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                 nullptr, 32, 0, buffer, sizeof buffer, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(0u, FormatMessageA(0, nullptr, 32, 0, buffer, sizeof buffer, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A registration wrote the hive, then the snippet of a file made for import was appended to it
// whole, header and all: the whole hive stops reading, and the text of the status says where.
TEST_F(StatusTextTest, ADamagedHiveNamesItsLineAndReasonUntilAReadSucceeds) {
    Key key;
    ASSERT_EQ(ERROR_SUCCESS, vrex_test::CreateKey(HKEY_CLASSES_ROOT, "CLSID\\{X}", &key));
    key.Close();
    std::string text = HiveText();
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    WriteHive(text +
              "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvale SW\\VREX6\\Folders]\n"
              "\"CommonAppDataRoot\"=\"/var/lib/vrex\"\n");
    EXPECT_EQ(ERROR_BADDB, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, key.Put()));
    const std::string where = hive_ + " line " + std::to_string(lines + 1) + ": a second header";
    EXPECT_NE(Message(0x800703F1u).find(where), std::string::npos) << Message(0x800703F1u);
    EXPECT_NE(Message(ERROR_BADDB).find(where), std::string::npos);
    EXPECT_EQ(vrex::StatusText(HRESULT_FROM_WIN32(ERROR_BADDB))
                  .rfind("The configuration registry database is corrupt. " + hive_, 0),
              0u);
    EXPECT_EQ(vrex::LastRegistryProblem().rfind(hive_ + " line ", 0), 0u);
    // Other codes never carry it.
    EXPECT_EQ(vrex::StatusText(ERROR_ACCESS_DENIED), "Access is denied.");

    WriteHive(text);
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, key.Put()));
    EXPECT_EQ(vrex::LastRegistryProblem(), "");
    EXPECT_EQ(Message(ERROR_BADDB), "The configuration registry database is corrupt.\r\n");
}

}  // namespace
