// Loaded modules and the resources they carry: the fixture modules are built by
// tests/platform/CMakeLists.txt with vrex_add_resources.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testlib/test_support.h"
#include "vrex/file.h"
#include "vrex/resource.h"

namespace {

std::string RealPath(const char* path) {
    char* full = ::realpath(path, nullptr);
    std::string result = full ? full : "";
    std::free(full);
    return result;
}

std::string ResourceBytes(HMODULE module, LPCSTR id, LPCSTR type) {
    HRSRC r = FindResourceA(module, id, type);
    if (!r) return "<missing " + std::to_string(GetLastError()) + ">";
    void* data = LockResource(LoadResource(module, r));
    DWORD size = SizeofResource(module, r);
    return std::string(static_cast<const char*>(data), size);
}

// Holds one LoadLibraryA of a module for a test.
class Loaded {
  public:
    explicit Loaded(const char* path) : module_(LoadLibraryA(path)) {}
    ~Loaded() {
        if (module_) FreeLibrary(module_);
    }
    HMODULE Get() const { return module_; }

  private:
    HMODULE module_;
};

TEST(ModuleTest, LoadingTwiceCountsAndTheLastFreeUnloads) {
    const std::string path = RealPath(VREX_RESOURCE_FIXTURE);
    ASSERT_EQ(nullptr, GetModuleHandleA(path.c_str()));
    HMODULE first = LoadLibraryA(VREX_RESOURCE_FIXTURE);
    ASSERT_NE(nullptr, first);
    HMODULE second = LoadLibraryA(path.c_str());
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, GetModuleHandleA(path.c_str()));

    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(first, "VrexFixtureAnswer"));
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(42, answer());
    EXPECT_EQ(first, vrex::ModuleFromAddress(reinterpret_cast<const void*>(answer)));

    char buffer[PATH_MAX];
    DWORD n = GetModuleFileNameA(first, buffer, sizeof buffer);
    EXPECT_EQ(path, std::string(buffer, n));

    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(first, GetModuleHandleA(path.c_str())) << "one load is still held";
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_EQ(nullptr, GetModuleHandleA(path.c_str()));
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(ModuleTest, FailuresSayWhy) {
    vrex_test::TempDir dir;
    EXPECT_EQ(nullptr, LoadLibraryA(dir.File("missing.so").c_str()));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
    vrex_test::WriteFileBytes(dir.File("text.so"), "not a module");
    EXPECT_EQ(nullptr, LoadLibraryA(dir.File("text.so").c_str()));
    EXPECT_EQ(ERROR_BAD_EXE_FORMAT, GetLastError());
    EXPECT_EQ(nullptr, LoadLibraryA(nullptr));
    EXPECT_EQ(nullptr, GetModuleHandleA(dir.File("missing.so").c_str()));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
    EXPECT_FALSE(FreeLibrary(nullptr));

    Loaded fixture(VREX_RESOURCE_FIXTURE);
    ASSERT_NE(nullptr, fixture.Get());
    EXPECT_EQ(nullptr, GetProcAddress(fixture.Get(), "NoSuchExport"));
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());
    // Found through the module's dependencies, but not its own export.
    EXPECT_EQ(nullptr, GetProcAddress(fixture.Get(), "malloc"));
    EXPECT_EQ(nullptr, GetProcAddress(fixture.Get(), MAKEINTRESOURCEA(1)));
}

TEST(ModuleTest, AddressesMapToTheirModules) {
    HMODULE main = GetModuleHandleA(nullptr);
    ASSERT_NE(nullptr, main);
    static int local = 0;
    EXPECT_EQ(main, vrex::ModuleFromAddress(&local));
    HMODULE platform = vrex::ModuleFromAddress(reinterpret_cast<const void*>(&LoadLibraryA));
    ASSERT_NE(nullptr, platform);
    EXPECT_NE(main, platform);
    EXPECT_EQ(nullptr, vrex::ModuleFromAddress(nullptr));

    char buffer[PATH_MAX];
    DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    EXPECT_EQ(RealPath("/proc/self/exe"), std::string(buffer, n));
    n = GetModuleFileNameA(platform, buffer, sizeof buffer);
    EXPECT_NE(std::string::npos, std::string(buffer, n).find("libvrexplatform.so"));
    EXPECT_EQ(platform, GetModuleHandleA(buffer));
}

TEST(ModuleTest, FileNameAndShortPathBufferRules) {
    char small[8];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(8u, GetModuleFileNameA(nullptr, small, sizeof small));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ('\0', small[7]);
    EXPECT_EQ(RealPath("/proc/self/exe").substr(0, 7), std::string(small));
    EXPECT_EQ(0u, GetModuleFileNameA(reinterpret_cast<HMODULE>(0x10), small, sizeof small));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());

    vrex_test::TempDir dir;
    const std::string file = dir.File("some file.txt");
    vrex_test::WriteFileBytes(file, "x");
    std::vector<char> buffer(file.size() + 1);
    EXPECT_EQ(file.size() + 1, GetShortPathNameA(file.c_str(), buffer.data(), 4));
    EXPECT_EQ(file.size(), GetShortPathNameA(file.c_str(), buffer.data(), buffer.size()));
    EXPECT_EQ(file, buffer.data());
    EXPECT_EQ(0u, GetShortPathNameA(dir.File("missing").c_str(), buffer.data(), buffer.size()));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

TEST(ResourceTest, FoundByHandleTypeAndIdInEitherForm) {
    Loaded fixture(VREX_RESOURCE_FIXTURE);
    HMODULE m = fixture.Get();
    ASSERT_NE(nullptr, m);
    const std::string registry =
        vrex_test::ReadFileBytes(VREX_FIXTURE_DIR "/resources/registry.rgs");
    const std::string version = vrex_test::ReadFileBytes(VREX_FIXTURE_DIR "/resources/version.rc");
    struct Case {
        LPCSTR id;
        LPCSTR type;
        std::string bytes;
    } cases[] = {
        {MAKEINTRESOURCEA(1), "TYPELIB", std::string("a\0b\0\xff", 5)},
        {"#1", "typelib", std::string("a\0b\0\xff", 5)},
        {"#001", "TypeLib", std::string("a\0b\0\xff", 5)},
        {MAKEINTRESOURCEA(102), "REGISTRY", registry},
        {MAKEINTRESOURCEA(1), RT_VERSION, version},
        {"#1", "#16", version},
        {"name", "Custom", ""},
        {MAKEINTRESOURCEA(2), "TYPELIB", "<missing 1814>"},
        {MAKEINTRESOURCEA(1), "NOPE", "<missing 1813>"},
        {"1", "TYPELIB", "<missing 1814>"},  // a text "1" is not the integer 1
        {nullptr, "TYPELIB", "<missing 87>"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.bytes, ResourceBytes(m, c.id, c.type));

    // The main program carries none.
    EXPECT_EQ(nullptr, FindResourceA(nullptr, MAKEINTRESOURCEA(1), "TYPELIB"));
    EXPECT_EQ(ERROR_RESOURCE_TYPE_NOT_FOUND, GetLastError());
    // A handle that is no resource of the module is refused.
    HRSRC r = FindResourceA(m, MAKEINTRESOURCEA(102), "REGISTRY");
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(nullptr, LoadResource(nullptr, r));
    EXPECT_EQ(0u, SizeofResource(m, reinterpret_cast<HRSRC>(reinterpret_cast<char*>(r) + 4)));
    EXPECT_EQ(nullptr, LoadResource(m, nullptr));
}

TEST(ResourceTest, ModuleFileReadsTheSameResourcesWithoutLoading) {
    std::vector<BYTE> bytes;
    std::vector<vrex::ResourceView> views;
    ASSERT_EQ(ERROR_SUCCESS, vrex::ReadModuleFileResources(VREX_RESOURCE_FIXTURE, &bytes, &views));
    ASSERT_EQ(4u, views.size());
    EXPECT_EQ("TYPELIB", views[0].type);
    EXPECT_EQ("#1", views[0].id);
    EXPECT_EQ(std::string("a\0b\0\xff", 5),
              std::string(reinterpret_cast<const char*>(views[0].data), views[0].size));
    EXPECT_EQ("REGISTRY", views[1].type);
    EXPECT_EQ("#102", views[1].id);
    EXPECT_EQ("#16", views[2].type);
    EXPECT_EQ("CUSTOM", views[3].type);
    EXPECT_EQ("NAME", views[3].id);
    EXPECT_EQ(0u, views[3].size);
    EXPECT_EQ(nullptr, GetModuleHandleA(RealPath(VREX_RESOURCE_FIXTURE).c_str()));
}

TEST(ResourceTest, DamagedNotesAreRefusedWhole) {
    Loaded damaged(VREX_DAMAGED_RESOURCE_FIXTURE);
    ASSERT_NE(nullptr, damaged.Get());
    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(damaged.Get(), "VrexFixtureAnswer"));
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(7, answer());
    EXPECT_EQ(nullptr, FindResourceA(damaged.Get(), MAKEINTRESOURCEA(1), "TYPELIB"));
    EXPECT_EQ(ERROR_BAD_FORMAT, GetLastError());
    std::vector<BYTE> bytes;
    std::vector<vrex::ResourceView> views;
    EXPECT_EQ(ERROR_BAD_FORMAT,
              vrex::ReadModuleFileResources(VREX_DAMAGED_RESOURCE_FIXTURE, &bytes, &views));
    EXPECT_TRUE(views.empty());

    vrex_test::TempDir dir;
    const std::string whole = vrex_test::ReadFileBytes(VREX_RESOURCE_FIXTURE);
    struct FileCase {
        const char* name;
        std::string bytes;
    } files[] = {
        {"empty", ""},
        {"text", "just text, long enough to be mistaken for a header of sixty-four bytes"},
        {"header-only", whole.substr(0, 64)},
        {"cut-in-notes", whole.substr(0, 0x240)},
    };
    for (const FileCase& f : files) {
        vrex_test::WriteFileBytes(dir.File(f.name), f.bytes);
        EXPECT_EQ(ERROR_BAD_FORMAT,
                  vrex::ReadModuleFileResources(dir.File(f.name).c_str(), &bytes, &views))
            << f.name;
    }
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              vrex::ReadModuleFileResources(dir.File("missing").c_str(), &bytes, &views));
    EXPECT_TRUE(views.empty());
}

// One note: header, owner name, descriptor.
std::string Note(const std::string& owner, std::uint32_t type, const std::string& desc,
                 std::int64_t descszDelta = 0) {
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto pad = [](std::string s) { return s.append((4 - s.size() % 4) % 4, '\0'); };
    return u32(static_cast<std::uint32_t>(owner.size() + 1)) +
           u32(static_cast<std::uint32_t>(static_cast<std::int64_t>(desc.size()) + descszDelta)) +
           u32(type) + pad(owner + '\0') + pad(desc);
}

std::string Desc(std::uint32_t format, std::uint32_t offset, std::uint32_t size,
                 const std::string& texts, const std::string& data) {
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    return u32(format) + u32(offset) + u32(size) + texts + data;
}

TEST(ResourceTest, NoteParserTable) {
    const std::string texts("T\0#1\0", 5);  // 12 + 5 = 17: data at 17
    struct Case {
        const char* what;
        std::string notes;
        DWORD result;
        size_t found;
    } cases[] = {
        {"good", Note("VREX", 1, Desc(1, 17, 3, texts, "abc")), ERROR_SUCCESS, 1},
        {"foreign owner skipped",
         Note("GNU", 3, "xxxx") + Note("VREX", 1, Desc(1, 17, 0, texts, "")), ERROR_SUCCESS, 1},
        {"other type skipped", Note("VREX", 2, "junk"), ERROR_SUCCESS, 0},
        {"empty region", "", ERROR_SUCCESS, 0},
        {"short header", std::string(8, '\0'), ERROR_BAD_FORMAT, 0},
        {"descsz past end", Note("VREX", 1, Desc(1, 17, 3, texts, "abc"), 64), ERROR_BAD_FORMAT, 0},
        {"data past descriptor", Note("VREX", 1, Desc(1, 17, 4, texts, "abc")), ERROR_BAD_FORMAT,
         0},
        {"offset past descriptor", Note("VREX", 1, Desc(1, 99, 0, texts, "abc")), ERROR_BAD_FORMAT,
         0},
        {"offset inside header", Note("VREX", 1, Desc(1, 4, 0, texts, "abc")), ERROR_BAD_FORMAT, 0},
        {"unterminated id", Note("VREX", 1, Desc(1, 16, 4, std::string("T\0#1", 4), "abcd")),
         ERROR_BAD_FORMAT, 0},
        {"empty type", Note("VREX", 1, Desc(1, 14, 0, std::string("\0\0", 2), "")),
         ERROR_BAD_FORMAT, 0},
        {"unknown format", Note("VREX", 1, Desc(2, 17, 3, texts, "abc")), ERROR_BAD_FORMAT, 0},
        {"good then damage", Note("VREX", 1, Desc(1, 17, 3, texts, "abc")) + std::string(5, '\1'),
         ERROR_BAD_FORMAT, 0},
    };
    for (const Case& c : cases) {
        std::vector<vrex::ResourceView> views;
        EXPECT_EQ(c.result, vrex::ParseResourceNotes(reinterpret_cast<const BYTE*>(c.notes.data()),
                                                     c.notes.size(), 4, &views))
            << c.what;
        EXPECT_EQ(c.found, views.size()) << c.what;
    }
}

TEST(ResourceTest, CanonicalIds) {
    EXPECT_EQ("#16", vrex::ResourceIdText(RT_VERSION));
    EXPECT_EQ("#7", vrex::ResourceIdText("#0007"));
    EXPECT_EQ("TYPELIB", vrex::ResourceIdText("TypeLib"));
    EXPECT_EQ("#X", vrex::ResourceIdText("#x"));
    EXPECT_EQ("#99999", vrex::ResourceIdText("#99999"));  // too big for an integer id: a text
    EXPECT_EQ("", vrex::ResourceIdText(nullptr));
}

}  // namespace
