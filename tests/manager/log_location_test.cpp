// The log folder from the registry, and log file names from dictionary ids.
#include "manager/log_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "VrexLog.h"
#include "manager/root_object.h"
#include "support/file_helpers.h"
#include "testlib/hive_fixture.h"
#include "testlib/log_clients.h"
#include "vrex/codepage.h"
#include "vrex/com_ptr.h"
#include "vrex/object.h"

namespace {

using vrex_test::PathExists;
using vrex_test::WriteFileBytes;
using vrexlog::GetLogFilePath;
using vrexlog::GetLogFolder;

const char kSettings[] = "SOFTWARE\\Norvale SW\\VREX6\\Folders";

bool IsFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class LogLocationTest : public vrex_test::HiveTest {
  protected:
    void SetRoot(const std::string& root) {
        vrex_test::Key key;
        ASSERT_EQ(ERROR_SUCCESS, vrex_test::CreateKey(HKEY_LOCAL_MACHINE, kSettings, &key));
        ASSERT_EQ(ERROR_SUCCESS, vrex_test::SetString(key.Get(), "CommonAppDataRoot", root));
    }

    static std::string PathFor(const OLECHAR* id) {
        std::string path = "unset";
        EXPECT_EQ(S_OK, GetLogFilePath(id, &path));
        return path;
    }

    // A root folder that exists, inside the test's folder.
    std::string Root() {
        std::string root = dir_.File("common");
        ::mkdir(root.c_str(), 0755);
        return root;
    }
};

TEST_F(LogLocationTest, RootWithOrWithoutTrailingSeparatorGivesOneFolder) {
    const std::string root = Root();
    for (const std::string& value : {root, root + "/"}) {
        SetRoot(value);
        EXPECT_EQ(root + "/VrexLog", GetLogFolder()) << value;
        EXPECT_TRUE(IsFolder(root + "/VrexLog"));
        EXPECT_EQ(root + "/VrexLog/{0A1B}.vdl", PathFor(u"{0A1B}")) << value;
    }
    // A root written the other platform's way ends in a separator too.
    SetRoot(root + "\\");
    EXPECT_EQ(root + "\\VrexLog", GetLogFolder());
}

TEST_F(LogLocationTest, MissingSettingsGiveTheBareFileName) {
    // No hive at all, then the key without the value, then an empty value.
    EXPECT_EQ("", GetLogFolder());
    EXPECT_EQ("{0A1B}.vdl", PathFor(u"{0A1B}"));
    {
        vrex_test::Key key;
        ASSERT_EQ(ERROR_SUCCESS, vrex_test::CreateKey(HKEY_LOCAL_MACHINE, kSettings, &key));
        ASSERT_EQ(ERROR_SUCCESS, vrex_test::SetString(key.Get(), "Other", dir_.Path()));
    }
    EXPECT_EQ("", GetLogFolder());
    EXPECT_EQ("{0A1B}.vdl", PathFor(u"{0A1B}"));
    SetRoot("");
    EXPECT_EQ("", GetLogFolder());
    EXPECT_EQ("{0A1B}.vdl", PathFor(u"{0A1B}"));
    // A damaged hive reads as no settings too.
    WriteHive("REGEDIT4\n\"broken\n");
    EXPECT_EQ("", GetLogFolder());
    EXPECT_EQ("{0A1B}.vdl", PathFor(u"{0A1B}"));
}

TEST_F(LogLocationTest, RootThatDoesNotExistCreatesNothing) {
    const std::string root = dir_.File("absent");
    SetRoot(root);
    EXPECT_EQ("", GetLogFolder());
    EXPECT_FALSE(PathExists(root));
    EXPECT_EQ("{0A1B}.vdl", PathFor(u"{0A1B}"));
    EXPECT_FALSE(PathExists(root));
}

TEST_F(LogLocationTest, AnEntryNamedVrexLogIsTakenAsItIs) {
    const std::string root = Root();
    WriteFileBytes(root + "/VrexLog", "not a folder");
    SetRoot(root);
    EXPECT_EQ(root + "/VrexLog", GetLogFolder());
}

TEST_F(LogLocationTest, TheRegistryIsReadAnewOnEveryCall) {
    const std::string first = Root();
    const std::string second = dir_.File("second");
    ::mkdir(second.c_str(), 0755);
    SetRoot(first);
    EXPECT_EQ(first + "/VrexLog/x.vdl", PathFor(u"x"));
    SetRoot(second);
    EXPECT_EQ(second + "/VrexLog/x.vdl", PathFor(u"x"));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvale SW"));
    EXPECT_EQ("x.vdl", PathFor(u"x"));
}

TEST_F(LogLocationTest, IdsThatAreNoPlainFileNameAreRefused) {
    SetRoot(Root());
    const char16_t* refused[] = {
        u"a\\b", u"a/b", u"C:x", u"a*",          u"a?",    u"a\"b",
        u"<a",   u"a>",  u"a|b", u"..\\..\\etc", u"\u03A9"};  // the last: '?' in 1252
    for (const char16_t* id : refused) {
        std::string path = "unset";
        EXPECT_EQ(E_INVALIDARG, GetLogFilePath(id, &path));
        EXPECT_EQ("unset", path);
    }
    EXPECT_EQ(E_POINTER, GetLogFilePath(u"{0A1B}", nullptr));
}

TEST_F(LogLocationTest, IdsAreUsedAsGivenInTheCodePage) {
    const std::string root = Root();
    SetRoot(root);
    const std::string folder = root + "/VrexLog/";
    EXPECT_EQ(folder + "{abcd-ef}.vdl", PathFor(u"{abcd-ef}"));  // lower case kept
    EXPECT_EQ(folder + " spaced .vdl", PathFor(u" spaced "));    // no trimming
    EXPECT_EQ(folder + "abcd.vdl", PathFor(u"abcd"));            // no braces added
    EXPECT_EQ(folder + "caf\xE9.vdl", PathFor(u"caf\u00E9"));    // ANSI, not UTF-8
    EXPECT_EQ(folder + ".vdl", PathFor(u""));
    EXPECT_EQ(folder + ".vdl", PathFor(nullptr));
    const char16_t embedded[] = u"ab\0cd";
    EXPECT_EQ(folder + "ab.vdl", PathFor(embedded));  // the text ends at its first zero
}

TEST_F(LogLocationTest, IdsDifferingInCaseShareTheExistingFile) {
    const std::string root = Root();
    SetRoot(root);
    const std::string folder = root + "/VrexLog/";
    ASSERT_TRUE(IsFolder(GetLogFolder()));
    WriteFileBytes(folder + "{0A1B}.vdl", "log");
    EXPECT_EQ(folder + "{0A1B}.vdl", PathFor(u"{0a1b}"));
    EXPECT_EQ(folder + "{0A1B}.vdl", PathFor(u"{0A1B}"));
    EXPECT_EQ(folder + "{0A1B}.vdl", PathFor(u"{0A1b}"));
    EXPECT_EQ(folder + "CAF\xC9.vdl", PathFor(u"CAF\u00C9"));
    // On disk the name is UTF-8; it is found, and given, in the code page.
    WriteFileBytes(folder + "caf\xC3\xA9.VDL", "log");
    EXPECT_EQ(folder + "caf\xE9.VDL", PathFor(u"CAF\u00C9"));

    // An exact spelling wins; among several others the first in byte order is taken.
    WriteFileBytes(folder + "{0a1b}.vdl", "other");
    EXPECT_EQ(folder + "{0a1b}.vdl", PathFor(u"{0a1b}"));
    EXPECT_EQ(folder + "{0A1B}.vdl", PathFor(u"{0A1B}"));
    EXPECT_EQ(folder + "{0A1B}.vdl", PathFor(u"{0a1B}"));
    // Names that only begin alike do not match.
    EXPECT_EQ(folder + "{0A1}.vdl", PathFor(u"{0A1}"));
}

TEST_F(LogLocationTest, WithoutAFolderTheWorkingFolderIsSearchedTheSameWay) {
    char saved[4096];
    ASSERT_NE(nullptr, ::getcwd(saved, sizeof saved));
    ASSERT_EQ(0, ::chdir(dir_.Path().c_str()));
    WriteFileBytes("{0A1B}.vdl", "log");
    std::string upper = PathFor(u"{0a1b}");
    std::string other = PathFor(u"{ffff}");
    ASSERT_EQ(0, ::chdir(saved));
    EXPECT_EQ("{0A1B}.vdl", upper);
    EXPECT_EQ("{ffff}.vdl", other);
}

// Sets an environment variable for the children started in its lifetime.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

// Runs a child body to its end; the lines it said.
std::vector<std::string> RunChild(const std::string& body, const std::vector<std::string>& args) {
    vrex_test::ChildProcess child(body, args);
    std::vector<std::string> lines;
    for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine())
        lines.push_back(line);
    EXPECT_EQ(0, child.Wait());
    return lines;
}

// RunChild, with every mkdir of the child finding that a rival made `rival` ("folder" or
// "file") of that name a moment before.
std::vector<std::string> RunAgainstRival(const char* rival, const std::string& body,
                                         const std::vector<std::string>& args) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A dynamically linked sanitizer runtime insists on coming first; the shim has none.
    ScopedEnv sanitizer("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan ? ":" : "") +
                                            "verify_asan_link_order=0");
    ScopedEnv preload("LD_PRELOAD", VREX_MKDIR_RIVAL_SHIM);
    ScopedEnv what("VREX_TEST_MKDIR_RIVAL", rival);
    return RunChild(body, args);
}

// args: a path. Says what EnsureFolder says of it.
VREX_TEST_CHILD(ensure_folder) {
    vrex_test::ChildSay(vrexlog::EnsureFolder(args.at(0).c_str()) ? "true" : "false");
    return 0;
}

// args: the working folder. Adds one record to the log of {0A1B} through the component.
VREX_TEST_CHILD(first_record) {
    if (::chdir(args.at(0).c_str()) != 0) return 2;
    vrex::ComPtr<IVrexLog> vrexLog;
    vrex::ComPtr<IVrexLogAM> manager;
    vrex::Variant none;
    HRESULT hr =
        vrex::ComObject<vrexlog::CVrexLog>::CreateAndQuery(IID_IVrexLog, vrexLog.PutVoid());
    if (SUCCEEDED(hr))
        hr = vrexLog->get_ActionMan(vrex_test::Bstr(u"child").Get(), 1, manager.Put());
    if (SUCCEEDED(hr)) {
        hr = manager->AddLogRecord(vrex_test::Bstr(u"{0A1B}").Get(), VLAT_CHANGE,
                                   vrex_test::Bstr(u"s").Get(), vrex_test::Bstr(u"f").Get(),
                                   *none.Get());
    }
    vrex_test::ChildSay(hr == S_OK ? "added" : "failed " + std::to_string(hr));
    return 0;
}

// Says what GetLogFolder says, in the code page the child was given.
VREX_TEST_CHILD(log_folder) {
    vrex_test::ChildSay("folder " + GetLogFolder());
    return 0;
}

// The settings key as the hive file holds it, UTF-8, with the root given.
std::string HiveNaming(const std::string& root) {
    return "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvale SW\\VREX6\\Folders]\n"
           "\"CommonAppDataRoot\"=\"" +
           root + "\"\n";
}

TEST_F(LogLocationTest, ARootNamedInTheCodePageHoldsTheLogs) {
    ASSERT_EQ(1252u, GetACP());
    const std::string root = dir_.File("caf\xC3\xA9");  // "café" as the file system names it
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
    WriteHive(HiveNaming(root));
    const std::string folder = dir_.File("caf\xE9") + "/VrexLog";  // the same in code page 1252
    EXPECT_EQ(folder, GetLogFolder());
    EXPECT_EQ(folder + "/{0A1B}.vdl", PathFor(u"{0A1B}"));
    const std::string work = dir_.File("work");
    ASSERT_EQ(0, ::mkdir(work.c_str(), 0755));
    EXPECT_EQ(std::vector<std::string>{"added"}, RunChild("first_record", {work}));
    EXPECT_TRUE(PathExists(root + "/VrexLog/{0A1B}.vdl"));
    EXPECT_FALSE(PathExists(work + "/{0A1B}.vdl"));
    EXPECT_FALSE(PathExists(dir_.File("caf\xE9")));

    // Under code page 65001 the names are the file system's as they are.
    ScopedEnv utf8("VREX_ACP", "65001");
    EXPECT_EQ(std::vector<std::string>{"folder " + root + "/VrexLog"}, RunChild("log_folder", {}));
}

TEST_F(LogLocationTest, ARootTheCodePageCannotHoldIsNoRoot) {
    // Code page 1252 reads this root as ".../??"; a folder of that very name must not stand in.
    const std::string root = dir_.File("\xE6\x97\xA5\xE6\x9C\xAC");
    const std::string lookalike = dir_.File("??");
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(lookalike.c_str(), 0755));
    WriteHive(HiveNaming(root));
    EXPECT_EQ("", GetLogFolder());
    EXPECT_EQ("{0A1B}.vdl", PathFor(u"{0A1B}"));
    EXPECT_FALSE(PathExists(lookalike + "/VrexLog"));
    EXPECT_FALSE(PathExists(root + "/VrexLog"));
    // A code page that holds it finds it.
    ScopedEnv utf8("VREX_ACP", "65001");
    EXPECT_EQ(std::vector<std::string>{"folder " + root + "/VrexLog"}, RunChild("log_folder", {}));
    EXPECT_TRUE(IsFolder(root + "/VrexLog"));
}

TEST_F(LogLocationTest, AFolderMadeByARivalInTheMeantimeIsTheFolder) {
    // The rival's folder is good; a file of that name is not.
    struct Case {
        const char* rival;
        const char* said;
        bool folder;
    };
    for (const Case& c : {Case{"folder", "true", true}, Case{"file", "false", false}}) {
        const std::string path = dir_.File(std::string("made-") + c.rival);
        EXPECT_EQ(std::vector<std::string>{c.said},
                  RunAgainstRival(c.rival, "ensure_folder", {path}))
            << c.rival;
        EXPECT_EQ(c.folder, IsFolder(path)) << c.rival;
        EXPECT_TRUE(PathExists(path)) << c.rival;
    }
}

TEST_F(LogLocationTest, TheFirstRecordUnderANewRootLandsInItsFolderDespiteARival) {
    const std::string root = Root();
    SetRoot(root);
    const std::string work = dir_.File("work");
    ASSERT_EQ(0, ::mkdir(work.c_str(), 0755));
    EXPECT_EQ(std::vector<std::string>{"added"}, RunAgainstRival("folder", "first_record", {work}));
    EXPECT_TRUE(PathExists(root + "/VrexLog/{0A1B}.vdl"));
    EXPECT_FALSE(PathExists(work + "/{0A1B}.vdl"));
}

}  // namespace
