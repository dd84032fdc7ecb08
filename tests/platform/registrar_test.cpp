// The registrar against a real hive file: what register and remove mode write and delete, and
// that a script that cannot be run changes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "testlib/hive_fixture.h"
#include "vrex/registrar.h"

namespace {

using vrex_test::KeyExists;
using vrex_test::ReadRaw;
using vrex_test::ReadText;
using vrex_test::SubkeyNames;
using vrex_test::ValueNames;

constexpr const char* kClassKey = "CLSID\\{0B6D1E2A-3C4F-4A5B-8C7D-9E0F1A2B3C4D}";

// The shape of a component's script: a class key with "Programmable", its in-process server
// with a threading model, and its type library.
constexpr const char* kComponentScript = R"(HKCR
{
    NoRemove CLSID
    {
        ForceRemove {0B6D1E2A-3C4F-4A5B-8C7D-9E0F1A2B3C4D} = s 'VrexLog Class'
        {
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Both'
            }
            'TypeLib' = s '{11111111-2222-3333-4444-555555555555}'
        }
    }
}
)";

class RegistrarTest : public vrex_test::HiveTest {
  protected:
    void SetUp() override {
        HiveTest::SetUp();
        ASSERT_EQ(registrar_.AddReplacement("MODULE", "/opt/vrex/lib/libvrexlog.so"), S_OK);
    }

    HRESULT Register(const std::string& script) {
        std::string why;
        HRESULT hr = registrar_.StringRegister(script, &why);
        if (hr == DISP_E_EXCEPTION) ADD_FAILURE() << "refused: " << why;
        return hr;
    }
    HRESULT Unregister(const std::string& script) { return registrar_.StringUnregister(script); }

    // Something of another server's under CLSID, which no run of ours may touch.
    void RegisterNeighbour() {
        ASSERT_EQ(
            Register(
                R"(HKCR { NoRemove CLSID { ForceRemove {AAAAAAAA-0000-0000-0000-000000000001} = s 'Neighbour' { InprocServer32 = s '/usr/lib/neighbour.so' } } })"),
            S_OK);
    }
    static void ExpectNeighbourIntact() {
        EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT,
                           "CLSID\\{AAAAAAAA-0000-0000-0000-000000000001}\\InprocServer32"),
                  "/usr/lib/neighbour.so");
    }

    vrex::Registrar registrar_;
};

TEST_F(RegistrarTest, RegistersTheComponentEntries) {
    ASSERT_EQ(Register(kComponentScript), S_OK);
    std::string cls = kClassKey;
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, cls), "VrexLog Class");
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, cls + "\\Programmable"));
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, cls + "\\InprocServer32"), "/opt/vrex/lib/libvrexlog.so");
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, cls + "\\InprocServer32", "ThreadingModel"), "Both");
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, cls + "\\TypeLib"),
              "{11111111-2222-3333-4444-555555555555}");
    // HKEY_CLASSES_ROOT is the machine's Classes key.
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\Classes\\") + cls),
              "VrexLog Class");
}

TEST_F(RegistrarTest, RegisteringTwiceLeavesExactlyOneCopy) {
    ASSERT_EQ(Register(kComponentScript), S_OK);
    std::string once = HiveText();
    ASSERT_EQ(Register(kComponentScript), S_OK);
    EXPECT_EQ(HiveText(), once);

    std::string cls = kClassKey;
    EXPECT_EQ(SubkeyNames(HKEY_CLASSES_ROOT, "CLSID"),
              std::vector<std::string>{"{0B6D1E2A-3C4F-4A5B-8C7D-9E0F1A2B3C4D}"});
    auto subkeys = SubkeyNames(HKEY_CLASSES_ROOT, cls);
    std::sort(subkeys.begin(), subkeys.end());
    EXPECT_EQ(subkeys, (std::vector<std::string>{"InprocServer32", "Programmable", "TypeLib"}));
    auto values = ValueNames(HKEY_CLASSES_ROOT, cls + "\\InprocServer32");
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<std::string>{"", "ThreadingModel"}));
}

TEST_F(RegistrarTest, UnregisterRemovesTheClassKeyAndKeepsClsid) {
    RegisterNeighbour();
    ASSERT_EQ(Register(kComponentScript), S_OK);
    ASSERT_EQ(Unregister(kComponentScript), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "CLSID"));
    ExpectNeighbourIntact();

    // Again, with nothing left to remove: still a success, and still nothing else touched.
    std::string before = HiveText();
    EXPECT_EQ(Unregister(kComponentScript), S_OK);
    EXPECT_EQ(HiveText(), before);
}

TEST_F(RegistrarTest, UnregisterKeepsAnEmptyNoRemoveKey) {
    ASSERT_EQ(Register(kComponentScript), S_OK);
    ASSERT_EQ(Unregister(kComponentScript), S_OK);
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "CLSID"));
    EXPECT_TRUE(SubkeyNames(HKEY_CLASSES_ROOT, "CLSID").empty());
}

TEST_F(RegistrarTest, ForceRemoveReplacesAStaleSubtree) {
    // A stale registration of the same class: another server kind, an old value, a deep subtree.
    ASSERT_EQ(
        Register(R"(HKCR { NoRemove CLSID { {0B6D1E2A-3C4F-4A5B-8C7D-9E0F1A2B3C4D} = s 'Old Name' {
        val Stale = s 'yes'
        LocalServer32 = s '/usr/bin/old-server' { Deeper { Deepest = s 'x' } }
        Programmable { Leftover = s 'x' }
        InprocServer32 = s '/old/path.so' { val Extra = d 1 } } } })"),
        S_OK);
    ASSERT_EQ(Register(kComponentScript), S_OK);

    std::string cls = kClassKey;
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, cls), "VrexLog Class");
    EXPECT_FALSE(ReadRaw(HKEY_CLASSES_ROOT, cls, "Stale"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, cls + "\\LocalServer32"));
    EXPECT_TRUE(SubkeyNames(HKEY_CLASSES_ROOT, cls + "\\Programmable").empty());
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, cls + "\\InprocServer32"), "/opt/vrex/lib/libvrexlog.so");
    EXPECT_FALSE(ReadRaw(HKEY_CLASSES_ROOT, cls + "\\InprocServer32", "Extra"));
}

TEST_F(RegistrarTest, RemoveModeSparesWhatOthersAddedToAPlainKey) {
    const std::string script =
        R"(HKCU { Software { 'Vrex Test' = s 'ours' { val Mine = s '1' } } })";
    ASSERT_EQ(Register(script), S_OK);
    ASSERT_EQ(Register(R"(HKCU { Software { 'Vrex Test' { Theirs = s 'keep me' } } })"), S_OK);

    ASSERT_EQ(Unregister(script), S_OK);
    // The shared key stays for the other writer's subkey; the script's own values are gone.
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, "Software\\Vrex Test\\Theirs"), "keep me");
    EXPECT_FALSE(ReadRaw(HKEY_CURRENT_USER, "Software\\Vrex Test", "Mine"));
    EXPECT_FALSE(ReadRaw(HKEY_CURRENT_USER, "Software\\Vrex Test", nullptr));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, "Software"));

    // Once nothing foreign is left, a plain key goes, and so does its emptied plain parent.
    ASSERT_EQ(Register(script), S_OK);
    ASSERT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Vrex Test\\Theirs"), 0);
    ASSERT_EQ(Unregister(script), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software"));
}

TEST_F(RegistrarTest, ValuesOfEachType) {
    ASSERT_EQ(Register(R"(HKLM { 'SOFTWARE' { 'Vrex Types' {
        val Text = s 'a b ''quoted'' c'
        val Number = d '42'
        val HexNumber = d 0xFFFFFFFF
        val Bytes = b '00FF10ab'
        'Default Number' = d 7 } } })"),
              S_OK);
    const std::string key = "SOFTWARE\\Vrex Types";
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, key, "Text"), "a b 'quoted' c");

    auto number = ReadRaw(HKEY_LOCAL_MACHINE, key, "Number");
    ASSERT_TRUE(number);
    EXPECT_EQ(number->type, REG_DWORD);
    ASSERT_EQ(number->bytes.size(), 4u);
    DWORD n = 0;
    std::memcpy(&n, number->bytes.data(), 4);
    EXPECT_EQ(n, 42u);

    auto hex = ReadRaw(HKEY_LOCAL_MACHINE, key, "HexNumber");
    ASSERT_TRUE(hex);
    std::memcpy(&n, hex->bytes.data(), 4);
    EXPECT_EQ(n, 0xFFFFFFFFu);

    auto bytes = ReadRaw(HKEY_LOCAL_MACHINE, key, "Bytes");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->type, REG_BINARY);
    EXPECT_EQ(bytes->bytes, std::string("\x00\xFF\x10\xAB", 4));

    auto def = ReadRaw(HKEY_LOCAL_MACHINE, key + "\\Default Number", nullptr);
    ASSERT_TRUE(def);
    EXPECT_EQ(def->type, REG_DWORD);
}

TEST_F(RegistrarTest, DeleteRemovesAKeyWhenRegistering) {
    ASSERT_EQ(Register(R"(HKCU { Software { Obsolete { Sub = s 'x' } Kept = s 'y' } })"), S_OK);
    ASSERT_EQ(Register(R"(HKCU { NoRemove Software { Delete Obsolete Delete NeverWasThere } })"),
              S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\Obsolete"));
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, "Software\\Kept"), "y");
    // Remove mode leaves a Delete entry alone.
    EXPECT_EQ(Unregister(R"(HKCU { NoRemove Software { Delete Kept } })"), S_OK);
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, "Software\\Kept"), "y");
}

TEST_F(RegistrarTest, ReplacementsAreLiteralDataAndMatchWithoutCase) {
    // A path with a quote, braces and spaces must not change what the script means.
    vrex::Registrar registrar;
    ASSERT_EQ(registrar.AddReplacement("Module", "/home/o'brien/my lib} {x}.so"), S_OK);
    ASSERT_EQ(registrar.AddReplacement("Extra", "first"), S_OK);
    ASSERT_EQ(registrar.AddReplacement("EXTRA", "second"), S_OK);  // the later one counts
    ASSERT_EQ(registrar.StringRegister(
                  R"(HKCU { 'Vrex %extra%' = s '%MODULE%, 100%% sure' { val '%Module%' = s x } })"),
              S_OK);
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, "Vrex second"),
              "/home/o'brien/my lib} {x}.so, 100% sure");
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, "Vrex second", "/home/o'brien/my lib} {x}.so"), "x");

    EXPECT_EQ(registrar.AddReplacement("", "x"), E_INVALIDARG);
    EXPECT_EQ(registrar.AddReplacement("A%B", "x"), E_INVALIDARG);
    registrar.ClearReplacements();
    EXPECT_EQ(registrar.StringRegister("HKCU { K = s '%MODULE%' }"), DISP_E_EXCEPTION);
}

TEST_F(RegistrarTest, KeywordsAndRootsIgnoreCaseButQuotedWordsAreNames) {
    ASSERT_EQ(
        Register(
            R"(hkey_current_user { noremove Software { FORCEREMOVE 'val' = S 'a key named val' { VAL 'Delete' = s 'a value named Delete' } } })"),
        S_OK);
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, "Software\\val"), "a key named val");
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, "Software\\val", "Delete"), "a value named Delete");
}

TEST_F(RegistrarTest, AScriptEndsAtItsFirstZeroByteAndMayStartWithAByteOrderMark) {
    std::string script = "\xEF\xBB\xBFHKCU { Vrex = s 'x' }";
    script.push_back('\0');
    script += "this is not a script";
    EXPECT_EQ(Register(script), S_OK);
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, "Vrex"), "x");
}

// Scripts that must be refused whole. Each starts with a sound part, so a registrar that wrote
// as it went would leave a trace.
struct MalformedCase {
    const char* what;
    const char* script;
};

const MalformedCase kMalformed[] = {
    {"an unclosed brace", "HKCU { Written = s 'x' { val A = s 'b' }"},
    {"an unclosed root", "HKCU { Written = s 'x'"},
    {"an extra closing brace", "HKCU { Written = s 'x' } }"},
    {"a closing brace before anything", "} HKCU { Written = s 'x' }"},
    {"unterminated quoted text", "HKCU { Written = s 'x' Other = s 'y }"},
    {"a quote inside a word", "HKCU { Written = s 'x' Wr'itten = s 'y' }"},
    {"text glued to a closing quote", "HKCU { Written = s 'x' 'a'b = s 'y' }"},
    {"an unknown root", "HKCU { Written = s 'x' } HKEY_NOWHERE { A = s 'b' }"},
    {"a quoted root", "'HKCU' { Written = s 'x' }"},
    {"a root without braces", "HKCU Written = s 'x'"},
    {"a missing value after the type", "HKCU { Written = s 'x' Other = s }"},
    {"a missing type and value", "HKCU { Written = s 'x' Other = }"},
    {"a value entry without '='", "HKCU { Written = s 'x' { val A s 'b' } }"},
    {"a value entry without a name", "HKCU { Written = s 'x' { val = s 'b' } }"},
    {"'=' glued to a name", "HKCU { Written = s 'x' Other= s 'y' }"},
    {"an unknown value type", "HKCU { Written = s 'x' Other = q 'y' }"},
    {"a multi-string, which is not supported", "HKCU { Written = s 'x' Other = m 'y' }"},
    {"a number that is not one", "HKCU { Written = s 'x' { val N = d 'twelve' } }"},
    {"a number beyond 32 bits", "HKCU { Written = s 'x' { val N = d 4294967296 } }"},
    {"a negative number", "HKCU { Written = s 'x' { val N = d -1 } }"},
    {"odd binary digits", "HKCU { Written = s 'x' { val B = b 'abc' } }"},
    {"binary data that is not hex", "HKCU { Written = s 'x' { val B = b 'zz' } }"},
    {"an empty key name", "HKCU { Written = s 'x' '' = s 'y' }"},
    {"a key name with a backslash", "HKCU { Written = s 'x' 'a\\b' = s 'y' }"},
    {"a key name with a control character", "HKCU { Written = s 'x' 'a\tb' = s 'y' }"},
    {"a modifier before val", "HKCU { Written = s 'x' { ForceRemove val A = s 'b' } }"},
    {"two modifiers", "HKCU { Written = s 'x' NoRemove ForceRemove K }"},
    {"Delete without a name", "HKCU { Written = s 'x' Delete }"},
    {"Delete with a body", "HKCU { Written = s 'x' Delete K { A } }"},
    {"an unknown replacement", "HKCU { Written = s 'x' Other = s '%NOPE%' }"},
    {"an unclosed replacement", "HKCU { Written = s 'x' Other = s '50%' }"},
    {"a value directly in the script", "val A = s 'b'"},
};

class RegistrarMalformedTest : public RegistrarTest,
                               public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(RegistrarMalformedTest, IsRefusedAndWritesNothing) {
    RegisterNeighbour();
    std::string before = HiveText();
    std::string why;
    EXPECT_EQ(registrar_.StringRegister(GetParam().script, &why), DISP_E_EXCEPTION);
    EXPECT_EQ(why.rfind("line ", 0), 0u) << why;
    EXPECT_EQ(registrar_.StringUnregister(GetParam().script), DISP_E_EXCEPTION);
    EXPECT_EQ(HiveText(), before);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Written"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrarMalformedTest, ::testing::ValuesIn(kMalformed),
                         [](const ::testing::TestParamInfo<MalformedCase>& info) {
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p)
                                 name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p
                                                                                             : '_');
                             return name;
                         });

TEST_F(RegistrarTest, DiagnosticNamesTheLine) {
    std::string why;
    EXPECT_EQ(registrar_.StringRegister("HKCU\n{\n  A = s 'x'\n  B = s\n}\n", &why),
              DISP_E_EXCEPTION);
    EXPECT_EQ(why.rfind("line 5: ", 0), 0u) << why;  // where the value was expected
}

// `depth` keys, each inside the one before, below a sound first entry.
std::string NestedScript(int depth) {
    std::string script = "HKCU { Written = s 'x'\n";
    for (int i = 0; i < depth; ++i) script += "K {\n";
    script += "val V = s 'innermost'\n";
    for (int i = 0; i < depth; ++i) script += "} ";
    return script + "}";
}

TEST_F(RegistrarTest, KeysNestAtMostAsDeepAsTheRegistryGoes) {
    std::string why;
    // Removing keys that are not there succeeds: the script was accepted.
    EXPECT_EQ(registrar_.StringUnregister(NestedScript(512), &why), S_OK) << why;
    for (int depth : {513, 200000}) {  // the second once exhausted the stack
        EXPECT_EQ(registrar_.StringRegister(NestedScript(depth), &why), DISP_E_EXCEPTION);
        EXPECT_EQ(why, "line 514: keys nested deeper than 512 levels");
        EXPECT_EQ(registrar_.StringUnregister(NestedScript(depth)), DISP_E_EXCEPTION);
    }
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Written"));
}

TEST_F(RegistrarTest, AReadOnlyHiveFailsWithAccessDeniedAndChangesNothing) {
    RegisterNeighbour();
    std::string before = HiveText();
    ASSERT_EQ(::chmod(hive_.c_str(), 0444), 0);
    EXPECT_EQ(registrar_.StringRegister(kComponentScript), static_cast<HRESULT>(0x80070005));
    ASSERT_EQ(::chmod(hive_.c_str(), 0644), 0);
    EXPECT_EQ(HiveText(), before);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
}

TEST_F(RegistrarTest, RemovingWhatIsGoneNeedsNoWritableHive) {
    // A read-only hive that holds the shared key but not the class below it.
    RegisterNeighbour();
    std::string before = HiveText();
    ASSERT_EQ(::chmod(hive_.c_str(), 0444), 0);
    EXPECT_EQ(Unregister(kComponentScript), S_OK);
    ASSERT_EQ(::chmod(hive_.c_str(), 0644), 0);
    EXPECT_EQ(HiveText(), before);
}

TEST_F(RegistrarTest, AReadOnlyHiveRefusesAnUpdateOfAnExistingRegistration) {
    ASSERT_EQ(Register(kComponentScript), S_OK);
    std::string before = HiveText();
    ASSERT_EQ(::chmod(hive_.c_str(), 0444), 0);
    vrex::Registrar moved;
    ASSERT_EQ(moved.AddReplacement("MODULE", "/elsewhere/libvrexlog.so"), S_OK);
    EXPECT_EQ(moved.StringRegister(kComponentScript), static_cast<HRESULT>(0x80070005));
    EXPECT_EQ(moved.StringUnregister(kComponentScript), static_cast<HRESULT>(0x80070005));
    ASSERT_EQ(::chmod(hive_.c_str(), 0644), 0);
    EXPECT_EQ(HiveText(), before);
}

}  // namespace
