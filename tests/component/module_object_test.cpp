// The module object and its cached class factory over a class table of the test's own, whose
// one class is built the way every object of the component is: the factory's caching and its
// share in the lock count, object building that fails at each step, LockServer, and the end.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "lifetime/module_state.h"
#include "module/class_table.h"
#include "module/vrexlog_module.h"
#include "vrex/com_ptr.h"
#include "vrex/free_threaded.h"

namespace {

using vrex::ComPtr;
using vrexlog::ModuleLockCount;

struct IThing : IUnknown {
    static constexpr IID kIid = {
        0x3C0D54A1, 0x77E2, 0x4B8A, {0x9E, 0x10, 0x5B, 0x6C, 0x2D, 0x31, 0x08, 0xF4}};
    virtual LONG Answer() = 0;
};

constexpr CLSID kThingClass = {
    0x0B3C1E52, 0x6E1D, 0x4C39, {0x9D, 0x61, 0x1F, 0x0A, 0x2E, 0x44, 0x7B, 0x90}};

// Set by a test to make the next object's FinalConstruct fail.
std::atomic<HRESULT> g_finalConstructResult{S_OK};
std::atomic<int> g_thingsAlive{0};

class CThing : public vrex::FreeThreadedObjectRoot<CThing>,
               public IThing,
               public vrexlog::ModuleCounted {
  public:
    VREX_BEGIN_INTERFACE_MAP(CThing)
    VREX_INTERFACE_ENTRY(IThing)
    VREX_INTERFACE_ENTRY_FREE_THREADED_MARSHALER()
    VREX_END_INTERFACE_MAP()

    CThing() { ++g_thingsAlive; }
    ~CThing() { --g_thingsAlive; }
    HRESULT FinalConstruct() {
        HRESULT hr = g_finalConstructResult.load();
        return FAILED(hr) ? hr : AggregateMarshaler();
    }

    LONG Answer() override { return 42; }
};

std::atomic<int> g_factoriesBuilt{0};

HRESULT CountedFactory(vrexlog::InstanceCreator creator, IClassFactory** out) noexcept {
    g_factoriesBuilt.fetch_add(1);
    std::this_thread::yield();  // widen the window in which a second build would happen
    return vrexlog::CClassFactory::CreateCached(creator, out);
}

HRESULT NoRegistry(HMODULE, bool) noexcept {
    return S_OK;
}

class ModuleObjectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(ModuleLockCount(), 0) << "an earlier test left objects";
        g_factoriesBuilt = 0;
        g_finalConstructResult = S_OK;
        module_.Init(table_, nullptr, GUID_NULL);
    }
    void TearDown() override {
        module_.Term();
        EXPECT_EQ(ModuleLockCount(), 0);
        EXPECT_EQ(g_thingsAlive.load(), 0);
    }

    ComPtr<IClassFactory> Factory() {
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(module_.GetClassObject(kThingClass, IID_IClassFactory,
                                         reinterpret_cast<void**>(factory.Put())),
                  S_OK);
        return factory;
    }

    vrexlog::ClassEntry table_[1] = {{&kThingClass, &NoRegistry, &CountedFactory,
                                      &vrexlog::CreateObject<CThing>, nullptr, nullptr, nullptr}};
    vrexlog::CVrexLogModule module_;
};

TEST_F(ModuleObjectTest, FirstFactoryIsBuiltOnceUnderContention) {
    constexpr int kThreads = 16;
    std::vector<IClassFactory*> got(kThreads, nullptr);
    std::vector<HRESULT> results(kThreads, E_FAIL);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = module_.GetClassObject(kThingClass, IID_IClassFactory,
                                                reinterpret_cast<void**>(&got[i]));
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(g_factoriesBuilt.load(), 1);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], S_OK);
        EXPECT_EQ(got[i], got[0]);
    }
    EXPECT_EQ(ModuleLockCount(), 1) << "clients holding the factory count once, together";
    for (IClassFactory* f : got)
        if (f) f->Release();
    EXPECT_EQ(module_.CanUnloadNow(), S_OK) << "the module's own reference does not count";
}

// References taken and given back on many threads at once leave the count where it started.
TEST_F(ModuleObjectTest, FactoryReferencesOnManyThreadsBalance) {
    ComPtr<IClassFactory> held = Factory();
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int n = 0; n < 2000; ++n) {
                ComPtr<IClassFactory> again = Factory();
                ComPtr<IThing> thing;
                EXPECT_EQ(again->CreateInstance(nullptr, IThing::kIid,
                                                reinterpret_cast<void**>(thing.Put())),
                          S_OK);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ModuleLockCount(), 1);
    held.Reset();
    EXPECT_EQ(module_.CanUnloadNow(), S_OK);
}

// Each way in which building an object can fail leaves no object and the count where it was.
TEST_F(ModuleObjectTest, FailedBuildsLeaveNothingBehind) {
    ComPtr<IClassFactory> factory = Factory();
    const LONG before = ModuleLockCount();
    ComPtr<IUnknown> outer;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(outer.Put())),
              S_OK);

    struct Case {
        const char* name;
        IUnknown* outer;
        IID iid;
        HRESULT finalConstruct;
        HRESULT expected;
    };
    const Case cases[] = {
        {"outer object", outer.Get(), IID_IUnknown, S_OK, CLASS_E_NOAGGREGATION},
        {"interface not offered", nullptr, IID_IClassFactory, S_OK, E_NOINTERFACE},
        {"construction fails", nullptr, IThing::kIid, E_OUTOFMEMORY, E_OUTOFMEMORY},
    };
    for (const Case& c : cases) {
        g_finalConstructResult = c.finalConstruct;
        void* out = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(factory->CreateInstance(c.outer, c.iid, &out), c.expected) << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
        EXPECT_EQ(ModuleLockCount(), before + 1) << c.name;  // `outer` is the one alive
        EXPECT_EQ(g_thingsAlive.load(), 1) << c.name;
    }
    g_finalConstructResult = S_OK;
    EXPECT_EQ(factory->CreateInstance(nullptr, IThing::kIid, nullptr), E_POINTER);
}

// An unlock without its lock would let the count reach 0 while an object lives, and the library
// would be unloaded under it.
TEST_F(ModuleObjectTest, UnbalancedUnlockIsRefused) {
    ComPtr<IClassFactory> factory = Factory();
    ComPtr<IThing> thing;
    ASSERT_EQ(factory->CreateInstance(nullptr, IThing::kIid, reinterpret_cast<void**>(thing.Put())),
              S_OK);
    factory.Reset();
    const LONG alive = ModuleLockCount();
    ASSERT_EQ(alive, 1);

    factory = Factory();
    EXPECT_EQ(factory->LockServer(FALSE), E_UNEXPECTED);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), E_UNEXPECTED);
    factory.Reset();
    EXPECT_EQ(ModuleLockCount(), alive);
    EXPECT_EQ(module_.CanUnloadNow(), S_FALSE);
}

// The end releases the cached factory and serves nothing more; a client that still holds the
// factory keeps a working one.
TEST_F(ModuleObjectTest, EndReleasesTheCachedFactory) {
    ComPtr<IClassFactory> held = Factory();
    module_.Term();
    EXPECT_EQ(table_[0].cachedFactory.load(), nullptr);
    void* out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(module_.GetClassObject(kThingClass, IID_IClassFactory, &out),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);

    ComPtr<IThing> thing;
    ASSERT_EQ(held->CreateInstance(nullptr, IThing::kIid, reinterpret_cast<void**>(thing.Put())),
              S_OK);
    EXPECT_EQ(thing->Answer(), 42);
}

}  // namespace
