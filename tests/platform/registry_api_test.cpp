// The registry's entry points: keys and names, value queries, enumeration, deletion, handles,
// access rights, HKEY_CLASSES_ROOT and programmatic identifiers.
#include <cstring>
#include <string>
#include <vector>

#include "testlib/hive_fixture.h"
#include "vrex/task_memory.h"

namespace {

using vrex_test::CreateKey;
using vrex_test::Key;
using vrex_test::ReadMachineValue;
using vrex_test::ReadValue;
using vrex_test::SetString;

using RegistryApiTest = vrex_test::HiveTest;

// Collects names by index from 0 until ERROR_NO_MORE_ITEMS, so the result keeps the order in which
// the registry enumerates. Any other failure is recorded as a test failure and ends the walk,
// returning the names gathered so far. The buffer takes names of up to 255 characters.
std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // The size goes in as the buffer's capacity and comes back as the name's length without
        // its terminator, so it has to be set afresh on every turn.
        DWORD size = sizeof name;
        LSTATUS status = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(ERROR_SUCCESS, status);
        // The limit keeps a faulty enumeration that never reports its end from looping forever. It
        // breaks at index 1001, before that name is stored.
        if (status != ERROR_SUCCESS || i > 1000) break;
        EXPECT_EQ(std::strlen(name), size);
        names.push_back(name);
    }
    return names;
}

TEST_F(RegistryApiTest, NamesMatchWithoutRegardToCaseAndKeepTheirFirstSpelling) {
    {
        // The scope ends this handle's life before the second half, which then has to find the key
        // again by its path.
        Key key;
        DWORD disposition = 0;
        // Byte E9 is the accented e in code page 1252. The later lookup uses C9, its capital, so
        // case folding must reach beyond ASCII letters.
        ASSERT_EQ(ERROR_SUCCESS, CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\MixedCase\\Caf\xE9", &key,
                                           &disposition));
        EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
        ASSERT_EQ(ERROR_SUCCESS, SetString(key.Get(), "Value", "one"));
        // Setting the value under another casing replaces its data but must neither add a second
        // value nor change the stored spelling.
        ASSERT_EQ(ERROR_SUCCESS, SetString(key.Get(), "VALUE", "two"));
    }
    Key again;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              CreateKey(HKEY_LOCAL_MACHINE, "software\\MIXEDCASE\\CAF\xC9", &again, &disposition));
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
    auto read = ReadValue(again.Get(), "vAlUe");
    // The explicit length of 4 keeps the terminator in the comparison: a string's stored bytes
    // include it.
    EXPECT_EQ(std::string("two\0", 4), read.bytes);

    Key parent;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\MIXEDCASE", 0, KEY_READ, parent.Put()));
    // Exactly one child, spelled as at its creation: the second CreateKey neither added a sibling
    // nor renamed the first.
    EXPECT_EQ(std::vector<std::string>{"Caf\xE9"}, SubkeyNames(parent.Get()));

    // The stored text is UTF-8, so the byte E9 given to the API appears here as the pair C3 A9.
    std::string text = HiveText();
    EXPECT_NE(std::string::npos,
              text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\MixedCase\\Caf\xC3\xA9]"))
        << text;
    EXPECT_NE(std::string::npos, text.find("\"Value\"=\"two\"")) << text;
    EXPECT_EQ(std::string::npos, text.find("VALUE")) << text;
}

// The hive text holds UTF-8 while the A functions deal in code page 1252, so strings are converted
// on reading and on writing, but binary data is not.
TEST_F(RegistryApiTest, StringDataPassesThroughTheAnsiCodePage) {
    WriteHive(
        "REGEDIT4\n[HKEY_CURRENT_USER\\T]\n\"Greek\"=\"\xCE\xA9\"\n\"Accent\"="
        "\"\xC3\xA9t\xC3\xA9\"\n"
        "\"Bin\"=hex:c3,a9\n");
    Key key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "T", 0, KEY_ALL_ACCESS, key.Put()));
    EXPECT_EQ(std::string("?\0", 2), ReadValue(key.Get(), "Greek").bytes);  // not in 1252
    // Three characters and a terminator make 4 bytes, although the same text takes 5 bytes before
    // its terminator in the hive's UTF-8.
    EXPECT_EQ(std::string("\xE9t\xE9\0", 4), ReadValue(key.Get(), "Accent").bytes);
    EXPECT_EQ("\xC3\xA9", ReadValue(key.Get(), "Bin").bytes);  // binary data is not converted
    // The opposite direction: the single byte EF must be stored as the UTF-8 pair C3 AF.
    ASSERT_EQ(ERROR_SUCCESS, SetString(key.Get(), "Written", "na\xEFve"));
    EXPECT_NE(std::string::npos, HiveText().find("\"Written\"=\"na\xC3\xAFve\""));
}

TEST_F(RegistryApiTest, QueryValueGivesSizesTypesAndThePlatformsCodes) {
    Key key;
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(HKEY_CURRENT_USER, "Query", &key));
    ASSERT_EQ(ERROR_SUCCESS, SetString(key.Get(), "Text", "abcdef"));

    // One call each: whether a buffer is passed, the size going in, then the status and the size
    // expected back. The size after the call is 7 in each row, the six letters of "abcdef" plus
    // the terminator, even where the call fails.
    struct Row {
        const char* what;
        bool buffer;
        DWORD size;
        LSTATUS status;
        DWORD sizeAfter;
    };
    const Row rows[] = {
        {"size query", false, 0, ERROR_SUCCESS, 7},
        {"size query ignores the size given", false, 3, ERROR_SUCCESS, 7},
        {"exact buffer", true, 7, ERROR_SUCCESS, 7},
        {"larger buffer", true, 100, ERROR_SUCCESS, 7},
        {"short buffer", true, 6, ERROR_MORE_DATA, 7},
        {"empty buffer", true, 0, ERROR_MORE_DATA, 7},
    };
    for (const Row& row : rows) {
        char buffer[100];
        // The filler shows up an overrun: the data takes indexes 0 to 6, so index 7 must still
        // hold 'x' after a successful read.
        std::memset(buffer, 'x', sizeof buffer);
        DWORD type = 0;
        DWORD size = row.size;
        // The value was stored as "Text" and is asked for as "text", so each row also depends on
        // names matching without regard to case.
        EXPECT_EQ(row.status,
                  RegQueryValueExA(key.Get(), "text", nullptr, &type,
                                   row.buffer ? reinterpret_cast<BYTE*>(buffer) : nullptr, &size))
            << row.what;
        EXPECT_EQ(row.sizeAfter, size) << row.what;
        EXPECT_EQ(REG_SZ, type) << row.what;
        if (row.status == ERROR_SUCCESS && row.buffer) {
            EXPECT_STREQ("abcdef", buffer) << row.what;
            EXPECT_EQ('x', buffer[7]) << row.what;
        }
    }
    DWORD size = 10;
    BYTE buffer[10];
    DWORD reserved = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegQueryValueExA(key.Get(), "missing", nullptr, nullptr, buffer, &size));
    // A null name means the key's default value, which has not been set here, so it is reported
    // like any other missing value.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegQueryValueExA(key.Get(), nullptr, nullptr, nullptr, nullptr, &size));
    // A buffer without a size is refused, since the call could not know how much it may write.
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegQueryValueExA(key.Get(), "Text", nullptr, nullptr, buffer, nullptr));
    // The reserved argument must be null; a pointer is refused even though the number it points to
    // is zero.
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegQueryValueExA(key.Get(), "Text", &reserved, nullptr, nullptr, &size));
    // Neither buffer nor size: only whether the value is there.
    EXPECT_EQ(ERROR_SUCCESS,
              RegQueryValueExA(key.Get(), "Text", nullptr, nullptr, nullptr, nullptr));
}

TEST_F(RegistryApiTest, EnumerationFollowsCreationOrderAndEndsWithNoMoreItems) {
    Key key;
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(HKEY_USERS, "Enum", &key));
    // The names are chosen so that creation order differs from sorted order, which would give
    // alpha, Mid, Zeta.
    for (const char* name : {"Zeta", "alpha", "Mid"}) {
        Key sub;
        ASSERT_EQ(ERROR_SUCCESS, CreateKey(key.Get(), name, &sub));
    }
    EXPECT_EQ((std::vector<std::string>{"Zeta", "alpha", "Mid"}), SubkeyNames(key.Get()));

    ASSERT_EQ(ERROR_SUCCESS, SetString(key.Get(), "second", "2"));
    // The default value takes its place by creation like the others and is enumerated with an
    // empty name, here at index 1.
    ASSERT_EQ(ERROR_SUCCESS, SetString(key.Get(), nullptr, "default"));
    const char* expected[] = {"second", ""};
    for (DWORD i = 0; i < 2; ++i) {
        char name[16];
        DWORD nameSize = sizeof name;
        DWORD type = 0;
        BYTE data[16];
        DWORD dataSize = sizeof data;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegEnumValueA(key.Get(), i, name, &nameSize, nullptr, &type, data, &dataSize));
        EXPECT_STREQ(expected[i], name);
        EXPECT_EQ(std::strlen(expected[i]), nameSize);
        EXPECT_EQ(REG_SZ, type);
    }
    char name[16];
    DWORD nameSize = sizeof name;
    // Values and subkeys are counted apart: index 2 is the first past the two values, index 3 the
    // first past the three subkeys.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS,
              RegEnumValueA(key.Get(), 2, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_NO_MORE_ITEMS,
              RegEnumKeyExA(key.Get(), 3, name, &nameSize, nullptr, nullptr, nullptr, nullptr));

    // Short buffers: the name needs room for its terminator; the data size needed is given.
    nameSize = 6;  // "second" is 6 characters
    EXPECT_EQ(ERROR_MORE_DATA,
              RegEnumValueA(key.Get(), 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
    nameSize = 4;  // "Zeta"
    EXPECT_EQ(ERROR_MORE_DATA,
              RegEnumKeyExA(key.Get(), 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
    nameSize = sizeof name;
    BYTE data[1];
    DWORD dataSize = 1;
    // The name fits and only the data is too long. The size needed comes back as 8, for the seven
    // letters of "default" and the terminator.
    EXPECT_EQ(ERROR_MORE_DATA,
              RegEnumValueA(key.Get(), 1, name, &nameSize, nullptr, nullptr, data, &dataSize));
    EXPECT_EQ(8u, dataSize);
    nameSize = sizeof name;
    dataSize = 0;
    // With no data buffer the same shortage is a size query, so the call succeeds and still
    // reports 8.
    EXPECT_EQ(ERROR_SUCCESS,
              RegEnumValueA(key.Get(), 1, name, &nameSize, nullptr, nullptr, nullptr, &dataSize));
    EXPECT_EQ(8u, dataSize);

    // Class and time of a key: none here, reported as empty.
    char keyClass[8] = "junk";
    DWORD classSize = sizeof keyClass;
    FILETIME written{1, 1};
    nameSize = sizeof name;
    EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyExA(key.Get(), 0, name, &nameSize, nullptr, keyClass,
                                           &classSize, &written));
    // The buffer began as "junk", so an empty text proves that the call wrote to it. The size went
    // in as 8 and comes back as 0, which leaves out the terminator.
    EXPECT_STREQ("", keyClass);
    EXPECT_EQ(0u, classSize);
}

TEST_F(RegistryApiTest, DeletingKeysAsThePlatformDoes) {
    {
        Key key;
        ASSERT_EQ(ERROR_SUCCESS, CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Mid\\Leaf", &key));
        ASSERT_EQ(ERROR_SUCCESS, SetString(key.Get(), "v", "x"));
    }
    // Taken before the refused deletions and compared after them, to show that a failing call
    // changes nothing in the stored text.
    std::string before = HiveText();
    // Mid still has the subkey Leaf, and RegDeleteKeyA does not remove a key that has subkeys.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Mid"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\None"));
    // A missing parent gives the same code as a missing last part in the line before.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\No\\None"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegDeleteKeyA(HKEY_LOCAL_MACHINE, nullptr));
    // An empty name stands for the root itself, which cannot be deleted; a null name is instead a
    // bad argument.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_CLASSES_ROOT, ""));
    EXPECT_EQ(before, HiveText());

    // Leaf still holds the value "v", so values do not stop a deletion, only subkeys do. Leaf has
    // to go first: once it has gone, the call on Mid that was refused above succeeds.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "software\\del\\mid\\leaf"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Mid"));
    Key del;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del", 0, KEY_READ, del.Put()));
    EXPECT_TRUE(SubkeyNames(del.Get()).empty());

    // A tree goes at once; with no subkey named, the key itself stays, emptied.
    {
        Key key;
        ASSERT_EQ(ERROR_SUCCESS, CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree\\A\\B", &key));
        Key tree;
        ASSERT_EQ(ERROR_SUCCESS, CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree", &tree));
        ASSERT_EQ(ERROR_SUCCESS, SetString(tree.Get(), "v", "x"));
        // Clears the key's own values as well as everything below it, while the handle stays
        // usable, as the next two checks show.
        ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(tree.Get(), nullptr));
        EXPECT_TRUE(SubkeyNames(tree.Get()).empty());
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadValue(tree.Get(), "v").status);
    }
    Key tree;
    // Opened before the tree is deleted by path, because the checks at the end need a handle that
    // outlives its key.
    EXPECT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree", 0, KEY_ALL_ACCESS, tree.Put()));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"));

    // The open handle now names a deleted key.
    EXPECT_EQ(ERROR_KEY_DELETED, ReadValue(tree.Get(), "v").status);
    EXPECT_EQ(ERROR_KEY_DELETED, SetString(tree.Get(), "v", "x"));
    Key under;
    // The deleted parent is what gets reported, not the absence of "A"; the plain not-found code
    // would hide that the handle itself is of no more use.
    EXPECT_EQ(ERROR_KEY_DELETED, RegOpenKeyExA(tree.Get(), "A", 0, KEY_READ, under.Put()));
    EXPECT_EQ(ERROR_KEY_DELETED, CreateKey(tree.Get(), "A", &under));
}

// Deletes from the start and the middle of a long list of siblings, then checks both ways of
// reaching the rest, by index and by name, since either could go wrong when entries move.
TEST_F(RegistryApiTest, ManySiblingsStayFindableAndInOrderAcrossDeletions) {
    std::string text = "REGEDIT4\n";
    for (int i = 0; i < 300; ++i) text += "[HKEY_CURRENT_USER\\Many\\K" + std::to_string(i) + "]\n";
    WriteHive(text);
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_CURRENT_USER, "Many\\k150"));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_CURRENT_USER, "Many\\K0"));
    Key many;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "Many", 0, KEY_READ, many.Put()));
    std::vector<std::string> names = SubkeyNames(many.Get());
    ASSERT_EQ(298u, names.size());
    EXPECT_EQ("K1", names.front());
    // With K0 gone, each name up to K149 sits one place lower, so K149 is at 148. With K150 gone
    // too, K151 follows directly at 149.
    EXPECT_EQ("K149", names[148]);
    EXPECT_EQ("K151", names[149]);
    // The neighbours of both gaps and the last key, looked up in lower case although they were
    // stored with a capital K.
    for (int i : {1, 149, 151, 299}) {
        Key sub;
        EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(many.Get(), ("k" + std::to_string(i)).c_str(), 0,
                                               KEY_READ, sub.Put()))
            << i;
    }
    Key gone;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(many.Get(), "K150", 0, KEY_READ, gone.Put()));
    // A key made again joins at the end.
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(HKEY_CURRENT_USER, "Many\\k150", &gone));
    // The new spelling is kept too: the deleted "K150" leaves nothing behind that would lend the
    // key its old place or its capital.
    EXPECT_EQ("k150", SubkeyNames(many.Get()).back());
}

TEST_F(RegistryApiTest, SubkeyNamesListsEveryNameWhateverItsLength) {
    const std::string longName(300, 'n');  // longer than the buffer the list starts with
    WriteHive("REGEDIT4\n[HKEY_CURRENT_USER\\Names\\a]\n[HKEY_CURRENT_USER\\Names\\" + longName +
              "]\n[HKEY_CURRENT_USER\\Names\\z]\n");
    // The long name stands between two short ones, so "z" shows that the listing goes on properly
    // after its buffer had to grow. The local SubkeyNames would not do here, as its buffer is too
    // short.
    EXPECT_EQ((std::vector<std::string>{"a", longName, "z"}),
              vrex::RegSubkeyNames(HKEY_CURRENT_USER, "Names"));
    // A missing key yields an empty list, so callers cannot tell it from a key without subkeys.
    EXPECT_TRUE(vrex::RegSubkeyNames(HKEY_CURRENT_USER, "Missing").empty());
}

TEST_F(RegistryApiTest, DeleteValue) {
    Key key;
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(HKEY_CURRENT_USER, "Values", &key));
    ASSERT_EQ(ERROR_SUCCESS, SetString(key.Get(), "Gone", "x"));
    ASSERT_EQ(ERROR_SUCCESS, SetString(key.Get(), "Kept", "y"));
    // Deletion matches without regard to case, so the second attempt, with the original spelling,
    // finds nothing left.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(key.Get(), "GONE"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(key.Get(), "Gone"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadValue(key.Get(), "Gone").status);
    EXPECT_EQ(ERROR_SUCCESS, ReadValue(key.Get(), "Kept").status);
}

TEST_F(RegistryApiTest, HandlesAreCheckedAndRootsAlwaysExist) {
    Key key;
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(HKEY_CURRENT_USER, "Handles", &key));
    // A bare handle, because the test closes it by hand and then goes on using the stale value on
    // purpose.
    HKEY raw = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "Handles", 0, KEY_READ, &raw));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(raw));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(raw));
    DWORD size = 0;
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExA(raw, "v", nullptr, nullptr, nullptr, &size));
    int somewhere = 0;
    // An address that no registry call gave out; it must be answered with an error code.
    HKEY madeUp = reinterpret_cast<HKEY>(&somewhere);
    EXPECT_EQ(ERROR_INVALID_HANDLE, SetString(madeUp, "v", "x"));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(nullptr));
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS}) {
        // Closing a root reports success but does not retire it: the opens that follow still work,
        // and a null or empty subkey name opens the root itself.
        EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(root));
        Key self;
        EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(root, nullptr, 0, KEY_READ, self.Put()));
        EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(root, "", 0, KEY_READ, self.Put()));
    }

    // Starts out non-null, so the check after the failed open proves that the call cleared it.
    HKEY out = madeUp;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_CURRENT_USER, "None", 0, KEY_READ, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegOpenKeyExA(HKEY_CURRENT_USER, "Handles", 0, KEY_READ, nullptr));
    // A leading separator is refused as a bad path for opening and for creating alike.
    EXPECT_EQ(ERROR_BAD_PATHNAME,
              RegOpenKeyExA(HKEY_CURRENT_USER, "\\Handles", 0, KEY_READ, key.Put()));
    EXPECT_EQ(ERROR_BAD_PATHNAME, CreateKey(HKEY_CURRENT_USER, "\\Other", &key));
    // A name that the text form could not hold.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, CreateKey(HKEY_CURRENT_USER, "Line\nBreak", &key));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, SetString(HKEY_CURRENT_USER, "Line\nBreak", "x"));
    // Doubled and trailing separators are harmless.
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "Handles\\", 0, KEY_READ, key.Put()));
}

TEST_F(RegistryApiTest, AccessRightsOfAHandleAreEnforced) {
    {
        Key key;
        ASSERT_EQ(ERROR_SUCCESS, CreateKey(HKEY_CURRENT_USER, "Rights\\Sub", &key));
        ASSERT_EQ(ERROR_SUCCESS, SetString(key.Get(), "v", "x"));
    }
    Key read;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_CURRENT_USER, "Rights\\Sub", 0, KEY_READ, read.Put()));
    EXPECT_EQ(ERROR_SUCCESS, ReadValue(read.Get(), "v").status);
    // KEY_READ covers querying and enumerating only, so setting a value, deleting one and creating
    // a subkey are each denied, although "v" exists.
    EXPECT_EQ(ERROR_ACCESS_DENIED, SetString(read.Get(), "v", "y"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValueA(read.Get(), "v"));
    Key sub;
    EXPECT_EQ(ERROR_ACCESS_DENIED, CreateKey(read.Get(), "New", &sub));

    Key write;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "Rights", 0, KEY_WRITE, write.Put()));
    // "v" belongs to Sub and does not exist in Rights, so the denial shows that rights are checked
    // before the value is looked up; otherwise this would be a not-found code.
    EXPECT_EQ(ERROR_ACCESS_DENIED, ReadValue(write.Get(), "v").status);
    char name[16];
    DWORD size = sizeof name;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegEnumKeyExA(write.Get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, CreateKey(write.Get(), "Made", &sub));
    EXPECT_EQ(ERROR_SUCCESS, SetString(write.Get(), "w", "z"));

    Key all;
    // MAXIMUM_ALLOWED yields a handle that can both read and write, unlike the two before it. It
    // also sees "w", which was written through the other handle.
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_CURRENT_USER, "Rights", 0, MAXIMUM_ALLOWED, all.Put()));
    EXPECT_EQ(ERROR_SUCCESS, ReadValue(all.Get(), "w").status);
    EXPECT_EQ(ERROR_SUCCESS, SetString(all.Get(), "w", "again"));
}

TEST_F(RegistryApiTest, ClassesRootIsStoredUnderTheMachinesSoftwareClasses) {
    Key key;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegOpenKeyExA(HKEY_CLASSES_ROOT, "Thing", 0, KEY_READ, key.Put()));
    char name[16];
    DWORD size = sizeof name;
    // With no classes registered the root enumerates as empty; it does not fail for want of a key
    // behind it.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS,
              RegEnumKeyExA(HKEY_CLASSES_ROOT, 0, name, &size, nullptr, nullptr, nullptr, nullptr));

    ASSERT_EQ(ERROR_SUCCESS, CreateKey(HKEY_CLASSES_ROOT, "Thing\\CLSID", &key));
    ASSERT_EQ(ERROR_SUCCESS, SetString(key.Get(), nullptr, "{x}"));
    // The key was created through HKEY_CLASSES_ROOT, yet the text lists it under the machine's
    // branch. "@" is how the text form writes a default value.
    EXPECT_NE(std::string::npos,
              HiveText().find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Thing\\CLSID]\n@=\"{x}\""));
    EXPECT_EQ(std::string("{x}\0", 4),
              ReadMachineValue("Software\\Classes\\Thing\\CLSID", nullptr).bytes);
    // Deleting through one name must remove the key under the other as well, since both reach the
    // same stored key.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_CLASSES_ROOT, "Thing"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\Thing", 0,
                                                  KEY_READ, key.Put()));
}

TEST_F(RegistryApiTest, DefaultValuesThroughTheOldTextCalls) {
    // Creates the missing keys on the path and sets the default value of the last one. The length
    // 999 is ignored: the reads below give 5, for "text" and its terminator.
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueA(HKEY_CURRENT_USER, "Old\\Style", REG_SZ, "text", 999));
    // This call takes REG_SZ only, and the text itself may not be null.
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegSetValueA(HKEY_CURRENT_USER, "Old", REG_DWORD, "text", 5));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueA(HKEY_CURRENT_USER, "Old", REG_SZ, nullptr, 0));

    LONG size = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueA(HKEY_CURRENT_USER, "old\\style", nullptr, &size));
    EXPECT_EQ(5, size);
    char buffer[8];
    size = 4;
    // Four bytes would hold the letters but not the terminator, so the call fails and gives the
    // size needed, 5.
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueA(HKEY_CURRENT_USER, "Old\\Style", buffer, &size));
    EXPECT_EQ(5, size);
    size = sizeof buffer;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueA(HKEY_CURRENT_USER, "Old\\Style", buffer, &size));
    EXPECT_STREQ("text", buffer);
    EXPECT_EQ(5, size);

    // A key without a default value reads as the empty text; a missing key is not found.
    size = sizeof buffer;
    // "Old" exists only because "Old\\Style" was created under it. The size of 1 is the terminator
    // alone.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueA(HKEY_CURRENT_USER, "Old", buffer, &size));
    EXPECT_STREQ("", buffer);
    EXPECT_EQ(1, size);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueA(HKEY_CURRENT_USER, "None", buffer, &size));
    // Data stored without a terminator still comes out as a terminated text.
    Key key;
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(HKEY_CURRENT_USER, "Raw", &key));
    ASSERT_EQ(ERROR_SUCCESS, vrex_test::SetBytes(key.Get(), nullptr, REG_SZ, "abc"));
    size = sizeof buffer;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueA(key.Get(), nullptr, buffer, &size));
    EXPECT_STREQ("abc", buffer);
    // Three bytes were stored and four come back, because the added terminator is counted in the
    // size.
    EXPECT_EQ(4, size);
}

TEST_F(RegistryApiTest, ProgIdsAndClassIdsBothWays) {
    // The first two bytes of the last member form the fourth group of the text, 0123, and the
    // other six form the fifth.
    const CLSID clsid = {
        0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    const char* text = "{12345678-9ABC-DEF0-0123-456789ABCDEF}";
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueA(HKEY_CLASSES_ROOT, "Vrex.Test\\CLSID", REG_SZ, text, 0));
    // The way back from class to name is a separate entry. Its key is spelled in lower-case hex
    // while the text above is in capitals, so finding it depends on key names matching without
    // regard to case.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueA(HKEY_CLASSES_ROOT,
                                          "CLSID\\{12345678-9abc-def0-0123-456789abcdef}\\ProgID",
                                          REG_SZ, "Vrex.Test", 0));
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueA(HKEY_CLASSES_ROOT, "Vrex.Bad\\CLSID", REG_SZ, "{nope}", 0));

    CLSID found = CLSID_NULL;
    EXPECT_EQ(S_OK, CLSIDFromProgID(u"vrex.TEST", &found));
    EXPECT_EQ(clsid, found);
    found = CLSID_NULL;
    // A missing name, one whose stored class text cannot be parsed and an empty one all give the
    // same code, and the output still holds the null identifier afterwards.
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromProgID(u"Vrex.Missing", &found));
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromProgID(u"Vrex.Bad", &found));
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromProgID(u"", &found));
    EXPECT_EQ(CLSID_NULL, found);
    EXPECT_EQ(E_INVALIDARG, CLSIDFromProgID(nullptr, &found));
    EXPECT_EQ(E_INVALIDARG, CLSIDFromProgID(u"Vrex.Test", nullptr));

    LPOLESTR progId = nullptr;
    ASSERT_EQ(S_OK, ProgIDFromCLSID(clsid, &progId));
    ASSERT_NE(nullptr, progId);
    EXPECT_EQ(std::u16string(u"Vrex.Test"), std::u16string(progId));
    // The returned text is allocated for the caller, who must release it with the COM task
    // allocator.
    CoTaskMemFree(progId);
    // A non-null marker that is never followed; it shows that a failed lookup sets the output to
    // null, so a caller does not free a stray pointer.
    progId = reinterpret_cast<LPOLESTR>(1);
    EXPECT_EQ(REGDB_E_CLASSNOTREG, ProgIDFromCLSID(CLSID_NULL, &progId));
    EXPECT_EQ(nullptr, progId);
    EXPECT_EQ(E_INVALIDARG, ProgIDFromCLSID(clsid, nullptr));
}

}  // namespace
