// Activation of a real in-process server library (tests/platform/servers) registered in a
// private hive: creation, loading once, the failure codes, and unloading.
#include <dlfcn.h>

#include <atomic>
#include <barrier>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "servers/test_server.h"
#include "testlib/hive_fixture.h"
#include "vrex/activation.h"
#include "vrex/com_ptr.h"
#include "vrex/registrar.h"

namespace {

using vrex::ComPtr;
using vrex_test::GuidText;

const char* const kServer = VREX_TEST_SERVER_PATH;
const char* const kPlainLibrary = VREX_TEST_PLAIN_LIBRARY_PATH;

// Whether the library at `path` is in the process now; asking does not load it.
bool IsLoaded(const char* path) {
    void* handle = ::dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

class ActivationTest : public vrex_test::HiveTest {
  protected:
    void SetUp() override {
        HiveTest::SetUp();
        ASSERT_FALSE(IsLoaded(kServer)) << "an earlier test left the server loaded";
        RegisterClass(CLSID_VrexTestCounter, kServer);
        RegisterClass(CLSID_VrexTestForwarder, kServer);
        RegisterClass(CLSID_VrexTestUnserved, kServer);
    }
    void TearDown() override {
        CoFreeUnusedLibraries();
        EXPECT_FALSE(IsLoaded(kServer)) << "the test kept an object of the server";
        HiveTest::TearDown();
    }

    // Writes the class key with `server` as its in-process server; `body` replaces the
    // InprocServer32 entry when given.
    static void RegisterClass(REFCLSID clsid, const std::string& server,
                              const std::string& body = "") {
        vrex::Registrar registrar;
        ASSERT_EQ(registrar.AddReplacement("SERVER", server), S_OK);
        std::string entry =
            body.empty() ? "InprocServer32 = s '%SERVER%' { val ThreadingModel = s 'Both' }" : body;
        std::string why;
        ASSERT_EQ(
            registrar.StringRegister("HKCR { NoRemove CLSID { ForceRemove " + GuidText(clsid) +
                                         " = s 'Test' { " + entry + " } } }",
                                     &why),
            S_OK)
            << why;
    }

    static HRESULT Create(ComPtr<IVrexTestCounter>* counter) {
        return CoCreateInstance(CLSID_VrexTestCounter, nullptr, CLSCTX_INPROC_SERVER,
                                IVrexTestCounter::kIid, counter->PutVoid());
    }
};

TEST_F(ActivationTest, CreatesAnObjectOfTheRegisteredServer) {
    ComPtr<IVrexTestCounter> counter;
    ASSERT_EQ(Create(&counter), S_OK);
    ASSERT_TRUE(counter);
    EXPECT_EQ(counter->Increment(), 1);
    EXPECT_EQ(counter->Increment(), 2);
    EXPECT_TRUE(IsLoaded(kServer));

    // Any context that includes an in-process server will do.
    ComPtr<IUnknown> any;
    EXPECT_EQ(
        CoCreateInstance(CLSID_VrexTestCounter, nullptr, CLSCTX_ALL, IID_IUnknown, any.PutVoid()),
        S_OK);
}

TEST_F(ActivationTest, TwoActivationsLoadTheLibraryOnce) {
    ComPtr<IVrexTestCounter> first, second;
    ASSERT_EQ(Create(&first), S_OK);
    ASSERT_EQ(Create(&second), S_OK);
    EXPECT_NE(first.Get(), second.Get());
    // Both objects come from the same load of the library.
    EXPECT_EQ(second->ObjectsBuilt(), 2);

    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_VrexTestCounter, CLSCTX_INPROC_SERVER, nullptr,
                               IID_IClassFactory, factory.PutVoid()),
              S_OK);
    ComPtr<IVrexTestCounter> third;
    ASSERT_EQ(factory->CreateInstance(nullptr, IVrexTestCounter::kIid, third.PutVoid()), S_OK);
    EXPECT_EQ(third->ObjectsBuilt(), 3);

    // One unload takes the library out of the process: activation held it exactly once.
    first = nullptr;
    second = nullptr;
    third = nullptr;
    factory = nullptr;
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(kServer));
}

TEST_F(ActivationTest, FreeUnusedLibrariesWaitsForDllCanUnloadNow) {
    ComPtr<IVrexTestCounter> counter;
    ASSERT_EQ(Create(&counter), S_OK);
    CoFreeUnusedLibraries();
    ASSERT_TRUE(IsLoaded(kServer)) << "unloaded with an object alive";
    EXPECT_EQ(counter->Increment(), 1);
    counter = nullptr;

    // A held class factory and a server lock each keep it too.
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_VrexTestCounter, CLSCTX_INPROC_SERVER, nullptr,
                               IID_IClassFactory, factory.PutVoid()),
              S_OK);
    CoFreeUnusedLibraries();
    ASSERT_TRUE(IsLoaded(kServer)) << "unloaded with its class factory held";
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    factory = nullptr;
    CoFreeUnusedLibraries();
    ASSERT_TRUE(IsLoaded(kServer)) << "unloaded while locked";

    ASSERT_EQ(CoGetClassObject(CLSID_VrexTestCounter, CLSCTX_INPROC_SERVER, nullptr,
                               IID_IClassFactory, factory.PutVoid()),
              S_OK);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    factory = nullptr;
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(kServer));

    // The next activation loads it anew: its state starts over.
    ASSERT_EQ(Create(&counter), S_OK);
    EXPECT_EQ(counter->ObjectsBuilt(), 1);
}

TEST_F(ActivationTest, DelayedUnloadWaitsAndStartsOverAfterAUse) {
    using namespace std::chrono_literals;
    ComPtr<IVrexTestCounter> counter;
    ASSERT_EQ(Create(&counter), S_OK);
    counter = nullptr;

    CoFreeUnusedLibrariesEx(0xFFFFFFFFu, 0);  // the default delay is minutes long
    CoFreeUnusedLibrariesEx(0xFFFFFFFFu, 0);
    EXPECT_TRUE(IsLoaded(kServer));

    CoFreeUnusedLibrariesEx(30, 0);  // agrees: a candidate from now on
    std::this_thread::sleep_for(40ms);
    ASSERT_EQ(Create(&counter), S_OK);  // used again: no longer a candidate
    counter = nullptr;
    CoFreeUnusedLibrariesEx(30, 0);
    EXPECT_TRUE(IsLoaded(kServer));
    std::this_thread::sleep_for(40ms);
    CoFreeUnusedLibrariesEx(30, 0);
    EXPECT_FALSE(IsLoaded(kServer));
}

TEST_F(ActivationTest, AServerMayActivateFromInsideItsEntryPoint) {
    // The forwarder's DllGetClassObject calls CoGetClassObject for the counter class.
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_VrexTestForwarder, CLSCTX_INPROC_SERVER, nullptr,
                               IID_IClassFactory, factory.PutVoid()),
              S_OK);
    ComPtr<IVrexTestCounter> counter;
    ASSERT_EQ(factory->CreateInstance(nullptr, IVrexTestCounter::kIid, counter.PutVoid()), S_OK);
    EXPECT_EQ(counter->Increment(), 1);
}

TEST_F(ActivationTest, ExpandsTheEnvironmentInAnExpandableServerPath) {
    std::string server = kServer;
    std::string folder = server.substr(0, server.rfind('/'));
    ::setenv("VREX_TEST_SERVER_FOLDER", folder.c_str(), 1);
    std::string path = "%VREX_TEST_SERVER_FOLDER%" + server.substr(server.rfind('/'));
    vrex_test::Key key;
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_CLASSES_ROOT,
                        ("CLSID\\" + GuidText(CLSID_VrexTestCounter) + "\\InprocServer32").c_str(),
                        0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Put(), nullptr),
        0);
    ASSERT_EQ(RegSetValueExA(key.Get(), nullptr, 0, REG_EXPAND_SZ,
                             reinterpret_cast<const BYTE*>(path.c_str()),
                             static_cast<DWORD>(path.size() + 1)),
              0);
    ComPtr<IVrexTestCounter> counter;
    EXPECT_EQ(Create(&counter), S_OK);
    ::unsetenv("VREX_TEST_SERVER_FOLDER");
}

// Every way an activation can fail, with the out pointer cleared each time.
struct FailureCase {
    const char* what;
    // The InprocServer32 entry of CLSID_VrexTestCounter ("" = no class key at all); %DIR% is a
    // temporary folder, %PLAIN% the library without entry points.
    const char* registration;
    const CLSID* clsid;
    DWORD context;
    HRESULT expected;
};

const FailureCase kFailures[] = {
    {"a class that is not registered", "", &CLSID_VrexTestCounter, CLSCTX_INPROC_SERVER,
     REGDB_E_CLASSNOTREG},
    {"a class key without InprocServer32", "LocalServer32 = s '/usr/bin/server'",
     &CLSID_VrexTestCounter, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
    {"an InprocServer32 key without a path", "InprocServer32 { val ThreadingModel = s 'Both' }",
     &CLSID_VrexTestCounter, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
    {"a path that is not text", "InprocServer32 = d 5", &CLSID_VrexTestCounter,
     CLSCTX_INPROC_SERVER, REGDB_E_INVALIDVALUE},
    {"a path to no file", "InprocServer32 = s '%DIR%/missing.so'", &CLSID_VrexTestCounter,
     CLSCTX_INPROC_SERVER, CO_E_DLLNOTFOUND},
    {"a path to a file that is no library", "InprocServer32 = s '%DIR%/garbage.so'",
     &CLSID_VrexTestCounter, CLSCTX_INPROC_SERVER, CO_E_DLLNOTFOUND},
    {"a library without DllGetClassObject", "InprocServer32 = s '%PLAIN%'", &CLSID_VrexTestCounter,
     CLSCTX_INPROC_SERVER, CO_E_ERRORINDLL},
    {"a class the library does not serve", nullptr, &CLSID_VrexTestUnserved, CLSCTX_INPROC_SERVER,
     CLASS_E_CLASSNOTAVAILABLE},
    {"a context without in-process servers", nullptr, &CLSID_VrexTestCounter,
     CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGDB_E_CLASSNOTREG},
    {"a context with undefined bits", nullptr, &CLSID_VrexTestCounter,
     CLSCTX_INPROC_SERVER | 0x80000000u, E_INVALIDARG},
};

class ActivationFailureTest : public ActivationTest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ActivationFailureTest, ReportsThePlatformCode) {
    const FailureCase& c = GetParam();
    vrex_test::WriteFileBytes(dir_.File("garbage.so"), "this is not an ELF file\n");
    if (c.registration) {
        vrex::Registrar registrar;
        ASSERT_EQ(registrar.StringUnregister("HKCR { NoRemove CLSID { ForceRemove " +
                                             GuidText(CLSID_VrexTestCounter) + " } }"),
                  S_OK);
        if (*c.registration) {
            ASSERT_EQ(registrar.AddReplacement("DIR", dir_.Path()), S_OK);
            ASSERT_EQ(registrar.AddReplacement("PLAIN", kPlainLibrary), S_OK);
            std::string why;
            ASSERT_EQ(registrar.StringRegister("HKCR { NoRemove CLSID { " +
                                                   GuidText(CLSID_VrexTestCounter) + " { " +
                                                   c.registration + " } } }",
                                               &why),
                      S_OK)
                << why;
        }
    }

    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoGetClassObject(*c.clsid, c.context, nullptr, IID_IClassFactory, &object),
              c.expected);
    EXPECT_EQ(object, nullptr);
    object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoCreateInstance(*c.clsid, nullptr, c.context, IVrexTestCounter::kIid, &object),
              c.expected);
    EXPECT_EQ(object, nullptr);
    // A library that failed as a server is not kept.
    EXPECT_FALSE(IsLoaded(kPlainLibrary));
}

INSTANTIATE_TEST_SUITE_P(Cases, ActivationFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p)
                                 name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p
                                                                                             : '_');
                             return name;
                         });

TEST_F(ActivationTest, ArgumentsAndTheFactorysAnswersArePassedOn) {
    EXPECT_EQ(CoGetClassObject(CLSID_VrexTestCounter, CLSCTX_INPROC_SERVER, nullptr,
                               IID_IClassFactory, nullptr),
              E_POINTER);
    EXPECT_EQ(CoCreateInstance(CLSID_VrexTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               nullptr),
              E_POINTER);

    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoCreateInstance(CLSID_VrexTestCounter, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IClassFactory, &object),
              E_NOINTERFACE);  // the object has no such interface
    EXPECT_EQ(object, nullptr);

    ComPtr<IVrexTestCounter> outer;
    ASSERT_EQ(Create(&outer), S_OK);
    object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoCreateInstance(CLSID_VrexTestCounter, outer.Get(), CLSCTX_INPROC_SERVER,
                               IID_IUnknown, &object),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    // The refused interface cost an object, built and destroyed again; the refused outer
    // object none.
    EXPECT_EQ(outer->ObjectsBuilt(), 2);
}

TEST_F(ActivationTest, ConcurrentActivationsShareOneLoadWhileUnloadsAreAttempted) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    std::vector<std::vector<ComPtr<IVrexTestCounter>>> held(kThreads);
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::barrier start(kThreads + 1);

    // While the others activate, this one keeps asking to unload: a library may only go when
    // nobody is getting a class object from it.
    std::thread unloader([&] {
        start.arrive_and_wait();
        for (int i = 0; i < 2000 && !done.load(); ++i) CoFreeUnusedLibraries();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kPerThread; ++i) {
                ComPtr<IVrexTestCounter> counter;
                if (Create(&counter) != S_OK || counter->Increment() != 1) {
                    ++failures;
                    continue;
                }
                held[t].push_back(counter);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    done = true;
    unloader.join();
    EXPECT_EQ(failures.load(), 0);

    // Every object of every thread came from one library still loaded now.
    CoFreeUnusedLibraries();
    ASSERT_TRUE(IsLoaded(kServer));
    EXPECT_EQ(held[0].front()->ObjectsBuilt(), kThreads * kPerThread);
    held.clear();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(kServer));
}

TEST(CoInitializeTest, CountsPerThreadAndKeepsTheApartmentKind) {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);  // asks for a single-threaded one

    std::thread other([] {
        // Another thread starts from nothing and may choose its own kind.
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        CoUninitialize();
    });
    other.join();

    CoUninitialize();
    CoUninitialize();
    CoUninitialize();  // one too many does no harm
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();

    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
    EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
}

}  // namespace
