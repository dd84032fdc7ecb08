// vrexregsvr run as a real program: its exit status and messages for each step, and what it
// leaves in the registry.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/servers/test_server.h"
#include "testlib/hive_fixture.h"
#include "tool_run.h"
#include "vrex/activation.h"
#include "vrex/com_ptr.h"

namespace {

using vrex_test::KeyExists;
using vrex_test::ReadText;

// Runs vrexregsvr on real shared libraries and checks its status, its messages and the keys it
// leaves in a private hive. The test process and the tool share that hive, so a class the tool
// registers can be created here directly with CoCreateInstance. Each stage has its own status: 1
// for bad usage, 3 for a library that does not load, 4 for a missing entry point, 5 for an entry
// point that fails and 6 for a purge that is refused or finds nothing. Failing runs are also
// checked for leaving the hive text unchanged.
const char* const kTool = VREX_REGSVR_PATH;
const char* const kServer = VREX_TEST_SERVER_PATH;
const char* const kPlainLibrary = VREX_TEST_PLAIN_LIBRARY_PATH;
// Path of the test server's class below HKEY_CLASSES_ROOT. The purge test cuts the first 6
// characters, "CLSID\", to get the bare id.
const std::string kClassKey = "CLSID\\{5A1E0C11-7B2D-4C3E-9F40-1D2B6C778001}";

using tools_test::Contains;
using tools_test::ToolRun;

class RegsvrTest : public vrex_test::HiveTest {
  protected:
    // Runs the tool with `args` in `folder` (the test's own when empty); it inherits this
    // process's VREX_REGISTRY, the private hive.
    ToolRun Tool(const std::vector<std::string>& args, const std::string& folder = "") {
        // The empty braces add no environment variables; a test that needs one calls RunTool
        // itself.
        return tools_test::RunTool(kTool, args, dir_, {}, folder);
    }
};

TEST_F(RegsvrTest, HelpSaysWhatItDoesAndWhereTheRegistryIs) {
    ToolRun run = Tool({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Contains(run.out, "usage: vrexregsvr [-u] [-s] <library>")) << run.out;
    EXPECT_TRUE(Contains(run.out, "DllRegisterServer")) << run.out;
    EXPECT_TRUE(Contains(run.out, "DllUnregisterServer")) << run.out;
    EXPECT_TRUE(Contains(run.out, "VREX_REGISTRY")) << run.out;
    EXPECT_TRUE(Contains(run.out, "/etc/vrex/registry.reg")) << run.out;
}

TEST_F(RegsvrTest, BadUsageExitsWithOne) {
    // In order: no arguments, an option without a library, an unknown option, two libraries, and
    // two options without a library.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"-u"}, {"-x", kServer}, {kServer, kServer}, {"-s", "-u"}};
    for (const auto& args : cases) {
        ToolRun run = Tool(args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(Contains(run.err, "usage: vrexregsvr")) << run.err;
        // The usage text goes to standard error here, unlike the help a user asks for.
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
    // A refused command line must not have written anything to the hive.
    EXPECT_TRUE(HiveText().empty());
}

TEST_F(RegsvrTest, ALibraryThatDoesNotLoadExitsWithThree) {
    std::string missing = dir_.File("no-such-library.so");
    std::string garbage = dir_.File("garbage.so");
    vrex_test::WriteFileBytes(garbage, "not a shared library\n");
    // A file that is absent and one that is no library end the same way, with the path quoted in
    // the message.
    for (const std::string& path : {missing, garbage}) {
        ToolRun run = Tool({path});
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_TRUE(Contains(run.err, "\"" + path + "\" failed to load")) << run.err;
    }
}

TEST_F(RegsvrTest, AMissingEntryPointExitsWithFour) {
    // This library loads, so the run gets past status 3 and fails on the lookup. Which entry point
    // is missed depends on -u.
    ToolRun run = Tool({kPlainLibrary});
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_TRUE(Contains(run.err, "entry point DllRegisterServer was not found")) << run.err;
    run = Tool({"-u", kPlainLibrary});
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_TRUE(Contains(run.err, "entry point DllUnregisterServer was not found")) << run.err;
}

TEST_F(RegsvrTest, RegistersSoThatClientsCanCreateTheClassAndUnregisters) {
    ToolRun run = Tool({kServer});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(
        Contains(run.out, std::string("DllRegisterServer in \"") + kServer + "\" succeeded."))
        << run.out;
    EXPECT_TRUE(Contains(run.out, hive_)) << run.out;
    // The server's path is the default value of InprocServer32, where COM looks for the library to
    // load.
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kClassKey + "\\InprocServer32"), kServer);

    {
        // The inner block ends the pointer's life before CoFreeUnusedLibraries, as a library with
        // a live object cannot be unloaded.
        vrex::ComPtr<IVrexTestCounter> counter;
        ASSERT_EQ(CoCreateInstance(CLSID_VrexTestCounter, nullptr, CLSCTX_INPROC_SERVER,
                                   IVrexTestCounter::kIid, counter.PutVoid()),
                  S_OK);
        EXPECT_EQ(counter->Increment(), 1);
    }
    CoFreeUnusedLibraries();

    run = Tool({"-u", kServer});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "DllUnregisterServer in")) << run.out;
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    // Unregistering removes the class's own key but not the CLSID key it shares with other
    // classes.
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "CLSID"));
}

TEST_F(RegsvrTest, SilentPrintsNothingOnSuccess) {
    ToolRun run = Tool({"-s", kServer});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_TRUE(run.err.empty()) << run.err;
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
}

TEST_F(RegsvrTest, ALibraryNamedInTheCurrentFolderIsRegisteredByItsFullPath) {
    std::string server = kServer;
    // Splits at the last slash: "/a/b/libx.so" gives the folder "/a/b" and the name "libx.so". The
    // tool then runs inside that folder with the bare name.
    std::string folder = server.substr(0, server.rfind('/'));
    std::string name = server.substr(server.rfind('/') + 1);
    ToolRun run = Tool({name}, folder);
    ASSERT_EQ(run.status, 0) << run.err;
    // The stored path must be the full one, since a bare name would depend on the folder a client
    // happens to run in.
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kClassKey + "\\InprocServer32"), server);
}

TEST_F(RegsvrTest, AFailingEntryPointExitsWithFiveAndSaysWhy) {
    ASSERT_EQ(Tool({"-s", kServer}).status, 0);  // a hive to protect
    std::string before = HiveText();
    // The hive is read-only for this one run, and its mode is put back before the checks.
    ASSERT_EQ(::chmod(hive_.c_str(), 0444), 0);
    ToolRun run = Tool({"-u", kServer});
    ASSERT_EQ(::chmod(hive_.c_str(), 0644), 0);
    EXPECT_EQ(run.status, 5) << run.err;
    // 0x80070005 is system error 5, access denied, in the form of an HRESULT: 8007 in the upper
    // half marks a failed Win32 code and 0005 is the code itself.
    EXPECT_TRUE(Contains(run.err, "DllUnregisterServer failed with 0x80070005")) << run.err;
    EXPECT_TRUE(Contains(
        run.err, "Access is denied. (access denied: is the registry hive writable by you?)"))
        << run.err;
    EXPECT_TRUE(Contains(run.err, hive_)) << run.err;
    EXPECT_EQ(HiveText(), before);
}

TEST_F(RegsvrTest, ARegistrationThatFailsAfterItsWritesLeavesTheHiveAsItWas) {
    // An unrelated value gives the hive some content, so the comparison at the end is not between
    // two empty texts.
    ASSERT_TRUE(vrex_test::WriteText(HKEY_CURRENT_USER, "Software\\Mine", nullptr, "kept"));
    const std::string before = HiveText();
    // The variable makes the server's registration fail, so RunTool is called directly, as Tool
    // passes no environment.
    ToolRun run = tools_test::RunTool(kTool, {kServer}, dir_, {"VREX_TEST_SERVER_FAIL_LATE=1"});
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_TRUE(Contains(run.err, "DllRegisterServer failed with 0x80004005")) << run.err;
    // Equal text means that the keys written before the failure are gone and the unrelated value
    // is still there.
    EXPECT_EQ(HiveText(), before);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
}

}  // namespace

namespace {

// A registration as a server writes it, pointing at `library`, under class `clsid`.
void WriteRegistration(const std::string& clsid, const std::string& library,
                       const std::string& progId, const std::string& libid,
                       const std::string& typelibFile, const std::string& iid) {
    const std::string cls = "CLSID\\" + clsid;
    // Writes one key's text, with a null name for the default value. The lambda returns nothing
    // because the ASSERT macros need that; a failure leaves only the lambda, so the remaining keys
    // are still tried.
    auto set = [](const std::string& path, const char* name, const std::string& text) {
        vrex_test::Key key;
        ASSERT_EQ(ERROR_SUCCESS, vrex_test::CreateKey(HKEY_CLASSES_ROOT, path.c_str(), &key));
        ASSERT_EQ(ERROR_SUCCESS, vrex_test::SetString(key.Get(), name, text));
    };
    set(cls + "\\InprocServer32", nullptr, library);
    set(cls + "\\ProgID", nullptr, progId);
    set(cls + "\\TypeLib", nullptr, libid);
    set(progId + "\\CLSID", nullptr, clsid);
    set("TypeLib\\" + libid + "\\1.0\\0\\win64", nullptr, typelibFile);
    set("Interface\\" + iid + "\\TypeLib", nullptr, libid);
}

TEST_F(RegsvrTest, PurgeRemovesAStaleRegistrationWhoseLibraryIsGoneAndNothingElse) {
    const std::string stale = "{5A1E0C11-7B2D-4C3E-9F40-1D2B6C7780AA}";
    const std::string staleLib = "{5A1E0C11-7B2D-4C3E-9F40-1D2B6C7780AB}";
    const std::string staleItf = "{5A1E0C11-7B2D-4C3E-9F40-1D2B6C7780AC}";
    // The file is not created, which is what makes the registration stale.
    const std::string gone = dir_.File("gone/libold.so");
    WriteRegistration(stale, gone, "Old.Thing", staleLib, gone, staleItf);
    // A live registration beside it, which purge must leave alone.
    ASSERT_EQ(Tool({"-s", kServer}).status, 0);
    const std::string liveText =
        ReadText(HKEY_CLASSES_ROOT, kClassKey + "\\InprocServer32").value();

    // The watch starts once both registrations are written, so their writes to the hive are not
    // among the renames counted.
    vrex_test::HiveWatch watch(dir_.Path(), "registry.reg");
    int opens = 0, renames = 0;
    watch.Take(&opens, &renames);
    ToolRun run = Tool({"--purge", stale});
    EXPECT_EQ(run.status, 0) << run.err;
    watch.Take(&opens, &renames);
    EXPECT_EQ(renames, 1);  // the whole purge in one replace of the hive
    EXPECT_TRUE(Contains(run.out, "Purged " + stale)) << run.out;
    EXPECT_TRUE(Contains(run.out, "removed HKEY_CLASSES_ROOT\\CLSID\\" + stale)) << run.out;
    // The class, its program id, its type library and its interface must all be gone. Old.Thing is
    // wrapped in std::string so that the four elements have one type and the loop can deduce it.
    for (const std::string& key : {"CLSID\\" + stale, std::string("Old.Thing"),
                                   "TypeLib\\" + staleLib, "Interface\\" + staleItf}) {
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, key)) << key;
    }
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kClassKey + "\\InprocServer32"), liveText);

    // Nothing more to purge; a class whose library is there is unregistered with -u instead.
    EXPECT_EQ(Tool({"--purge", stale}).status, 6);
    const std::string before = HiveText();
    run = Tool({"--purge", kClassKey.substr(6)});
    EXPECT_EQ(run.status, 6);
    EXPECT_TRUE(Contains(run.err, "still there")) << run.err;
    // The refused purge of the live class must leave the hive as it was.
    EXPECT_EQ(HiveText(), before);
    // Text that is no class id, like a second argument, is bad usage rather than a failed purge.
    EXPECT_EQ(Tool({"--purge", "not-a-guid"}).status, 1);
    EXPECT_EQ(Tool({"--purge", stale, kServer}).status, 1);
}

}  // namespace
