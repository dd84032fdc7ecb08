// CRegistryKey over a private hive: opening and closing, every read, enumeration.
#include <cstring>
#include <string>
#include <vector>

#include "support/registry_key.h"
#include "testlib/hive_fixture.h"

namespace {

using vrex_test::SetBytes;
using vrexlog::CRegistryKey;

class RegistryKeyTest : public vrex_test::HiveTest {
  protected:
    void SetUp() override {
        HiveTest::SetUp();
        // A fixture written as a person would write it.
        WriteHive(
            "REGEDIT4\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fixture]\n"
            "\"Text\"=\"hello\"\n"
            "\"Empty\"=hex(1):\n"
            "\"Number\"=dword:00000041\n"
            "\"Unterminated\"=hex(1):61,62,63\n"
            "\"Embedded\"=hex(1):61,00,62,00\n"
            "\"Blob\"=hex:01,02,03,04,05,06\n"
            "\"Short\"=hex:07,08\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fixture\\One]\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fixture\\Two]\n");
        ASSERT_EQ(ERROR_SUCCESS,
                  key_.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fixture", KEY_READ | KEY_SET_VALUE));
    }

    CRegistryKey key_;
};

TEST_F(RegistryKeyTest, QueryStringRows) {
    struct Row {
        const char* name;
        const char* defaultText;
        std::string expected;
    };
    const Row rows[] = {
        {"Text", "dflt", "hello"},
        {"text", nullptr, "hello"},
        {"Empty", "dflt", "dflt"},  // zero bytes of data: the default
        {"Empty", nullptr, ""},
        {"Missing", "dflt", "dflt"},
        {"Missing", nullptr, ""},          // null default: the empty text
        {"Number", "dflt", "A"},           // the type is not looked at: 41 00 00 00 up to its zero
        {"Unterminated", nullptr, "abc"},  // no terminator: all of its bytes
        {"Embedded", nullptr, "a"},        // up to the first zero
        {"Blob", nullptr, "\x01\x02\x03\x04\x05\x06"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.expected, key_.QueryString(row.name, row.defaultText)) << row.name;
    }
    // A holder with no key gives the default too.
    CRegistryKey none;
    EXPECT_EQ("dflt", none.QueryString("Text", "dflt"));
    EXPECT_EQ("", none.QueryString("Text"));
}

TEST_F(RegistryKeyTest, SizesTypesAndBytes) {
    DWORD size = 99;
    EXPECT_EQ(ERROR_SUCCESS, key_.QueryValueSize("Blob", &size));
    EXPECT_EQ(6u, size);
    size = 99;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, key_.QueryValueSize("Missing", &size));
    EXPECT_EQ(0u, size);

    DWORD type = 99;
    EXPECT_EQ(ERROR_SUCCESS, key_.QueryValueType("Number", &type));
    EXPECT_EQ(REG_DWORD, type);
    type = 99;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, key_.QueryValueType("Missing", &type));
    EXPECT_EQ(0u, type);

    char buffer[8] = {};
    size = sizeof buffer;
    EXPECT_EQ(ERROR_SUCCESS, key_.QueryValueData(buffer, "Blob", &size));
    EXPECT_EQ(6u, size);
    EXPECT_EQ(0, std::memcmp(buffer, "\x01\x02\x03\x04\x05\x06", 6));
    size = 3;
    EXPECT_EQ(ERROR_MORE_DATA, key_.QueryValueData(buffer, "Blob", &size));
    EXPECT_EQ(6u, size);

    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(ERROR_SUCCESS, key_.QueryBinary("Short", buffer, sizeof buffer));
    EXPECT_EQ(0, std::memcmp(buffer, "\x07\x08\0", 3));
    EXPECT_EQ(ERROR_MORE_DATA, key_.QueryBinary("Blob", buffer, 4));

    const char bytes[] = {'\x10', '\0', '\x20'};
    EXPECT_EQ(ERROR_SUCCESS, key_.SetBinary("Written", bytes, sizeof bytes));
    EXPECT_EQ(ERROR_SUCCESS, key_.QueryValueType("Written", &type));
    EXPECT_EQ(REG_BINARY, type);
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(ERROR_SUCCESS, key_.QueryBinary("Written", buffer, sizeof buffer));
    EXPECT_EQ(0, std::memcmp(buffer, bytes, sizeof bytes));
}

TEST_F(RegistryKeyTest, DwordsReadAtMostFourBytesOfAnyType) {
    DWORD value = 7;
    EXPECT_EQ(ERROR_SUCCESS, key_.QueryDword(&value, "Number"));
    EXPECT_EQ(0x41u, value);
    EXPECT_EQ(ERROR_SUCCESS, key_.QueryDword(&value, "Short"));  // two bytes, widened
    EXPECT_EQ(0x0807u, value);
    value = 7;
    EXPECT_EQ(ERROR_MORE_DATA, key_.QueryDword(&value, "Blob"));
    EXPECT_EQ(7u, value);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, key_.QueryDword(&value, "Missing"));
    EXPECT_EQ(7u, value);

    EXPECT_EQ(0x41u, key_.QueryDword("Number", 5));
    EXPECT_EQ(5u, key_.QueryDword("Missing", 5));
    EXPECT_EQ(5u, key_.QueryDword("Blob", 5));
}

TEST_F(RegistryKeyTest, QueryNumberReadsDwordsAndTextsAsPercentLi) {
    struct Row {
        DWORD type;
        std::string data;
        LONG expected;
    };
    const Row rows[] = {
        {REG_DWORD, std::string("\xFF\xFF\xFF\xFF", 4), -1},
        {REG_DWORD, std::string("\x2A\0\0\0", 4), 42},
        {REG_SZ, std::string("123\0", 4), 123},
        {REG_SZ, std::string("  -17 apples\0", 13), -17},
        {REG_SZ, std::string("+5\0", 3), 5},
        {REG_SZ, std::string("0x1F\0", 5), 31},
        {REG_SZ, std::string("010\0", 4), 8},  // a leading 0 is octal
        {REG_SZ, std::string("09\0", 3), 0},   // ... so the 9 ends it
        {REG_SZ, std::string("99999999999\0", 12), 2147483647},
        {REG_SZ, std::string("-99999999999\0", 13), -2147483647 - 1},
        {REG_SZ, std::string("abc\0", 4), -9},  // nothing converted: the default
        {REG_SZ, std::string("\0", 1), -9},
        {REG_SZ, "", -9},
        {REG_EXPAND_SZ, std::string("12\0", 3), -9},  // another type: the default
        {REG_BINARY, std::string("\x2A\0\0\0", 4), -9},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(ERROR_SUCCESS, SetBytes(key_.Key(), "N", row.type, row.data));
        EXPECT_EQ(row.expected, key_.QueryNumber("N", -9)) << row.data;
    }
    EXPECT_EQ(-9, key_.QueryNumber("Missing", -9));
}

TEST_F(RegistryKeyTest, OpenOnAHolderThatHoldsAKey) {
    HKEY first = key_.Key();
    ASSERT_NE(nullptr, first);

    // A failed open keeps the key held, and open.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, key_.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\None", KEY_READ));
    EXPECT_EQ(first, key_.Key());
    EXPECT_EQ("hello", key_.QueryString("Text"));

    // A successful one closes it first.
    EXPECT_EQ(ERROR_SUCCESS, key_.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fixture\\One", KEY_READ));
    EXPECT_NE(first, key_.Key());
    DWORD size = 0;
    EXPECT_EQ(ERROR_INVALID_HANDLE,
              RegQueryValueExA(first, "Text", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ("", key_.QueryString("Text"));

    HKEY second = key_.Key();
    EXPECT_EQ(ERROR_SUCCESS, key_.Close());
    EXPECT_EQ(nullptr, key_.Key());
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(second));
    EXPECT_EQ(ERROR_SUCCESS, key_.Close());  // nothing held
}

TEST_F(RegistryKeyTest, DestructionClosesTheKeyItHolds) {
    HKEY held = nullptr;
    {
        CRegistryKey holder;
        ASSERT_EQ(ERROR_SUCCESS, holder.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fixture", KEY_READ));
        held = holder.Key();
    }
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(held));
    { CRegistryKey empty; }
}

std::vector<std::string> AllNames(CRegistryKey& key, bool values) {
    std::vector<std::string> names;
    std::string name = "junk";
    for (int i = 0; i < 100; ++i) {
        int more = values ? key.NextValueName(name) : key.NextKeyName(name);
        if (!more) break;
        names.push_back(name);
    }
    return names;
}

TEST_F(RegistryKeyTest, EnumerationWalksNamesAndStopsAtTheEnd) {
    CRegistryKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fixture", KEY_READ));
    EXPECT_EQ((std::vector<std::string>{"One", "Two"}), AllNames(key, false));
    std::string name = "kept";
    EXPECT_EQ(0, key.NextKeyName(name));  // still at the end
    EXPECT_EQ("kept", name);
    key.ResetKeyEnum();
    EXPECT_EQ(1, key.NextKeyName(name));
    EXPECT_EQ("One", name);

    EXPECT_EQ((std::vector<std::string>{"Text", "Empty", "Number", "Unterminated", "Embedded",
                                        "Blob", "Short"}),
              AllNames(key, true));
    key.ResetValueEnum();
    EXPECT_EQ(1, key.NextValueName(name));
    EXPECT_EQ("Text", name);
    // The enumeration positions survive a reopen.
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fixture", KEY_READ));
    EXPECT_EQ(1, key.NextValueName(name));
    EXPECT_EQ("Empty", name);
}

TEST_F(RegistryKeyTest, LongNamesAndBigDataAreEnumeratedWhole) {
    std::string longName(300, 'v');
    std::string bigData(5000, 'd');
    ASSERT_EQ(ERROR_SUCCESS, SetBytes(key_.Key(), longName.c_str(), REG_BINARY, bigData));
    CRegistryKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fixture", KEY_READ));
    std::vector<std::string> names = AllNames(key, true);
    ASSERT_EQ(8u, names.size());
    EXPECT_EQ(longName, names.back());
}

TEST_F(RegistryKeyTest, EnumerationThatCannotStartEndsAtOnce) {
    // No key held, a deleted key, a damaged hive: each ends the walk instead of spinning.
    CRegistryKey none;
    std::string name;
    EXPECT_EQ(0, none.NextKeyName(name));
    EXPECT_EQ(0, none.NextValueName(name));

    CRegistryKey gone;
    ASSERT_EQ(ERROR_SUCCESS, gone.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fixture\\One", KEY_READ));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fixture\\One"));
    EXPECT_EQ(0, gone.NextKeyName(name));
    EXPECT_EQ(0, gone.NextValueName(name));

    WriteHive("not a hive");
    EXPECT_EQ(0, key_.NextKeyName(name));
    EXPECT_EQ(0, key_.NextValueName(name));
    EXPECT_EQ("dflt", key_.QueryString("Text", "dflt"));
}

}  // namespace
