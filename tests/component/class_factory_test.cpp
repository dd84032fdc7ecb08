// The module's entry points and its class factory, called in this process: which factory and
// which objects they hand out, and how the module's lock count follows them.
#include <gtest/gtest.h>

#include "VrexLog.h"
#include "lifetime/module_state.h"
#include "module/module_entry.h"
#include "vrex/com_ptr.h"
#include "vrex/connpoint.h"
#include "vrex/marshal.h"

namespace {

using vrex::ComPtr;
using vrexlog::ModuleLockCount;

void* const kUntouched = reinterpret_cast<void*>(0x1234);

class ClassFactoryTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(ModuleLockCount(), 0) << "an earlier test left objects"; }
    void TearDown() override { EXPECT_EQ(ModuleLockCount(), 0); }

    static ComPtr<IClassFactory> Factory() {
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(DllGetClassObject(CLSID_VrexLog, IID_IClassFactory,
                                    reinterpret_cast<void**>(factory.Put())),
                  S_OK);
        return factory;
    }
};

TEST_F(ClassFactoryTest, SameFactoryEveryTime) {
    ComPtr<IClassFactory> first = Factory();
    ComPtr<IClassFactory> second = Factory();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Get(), second.Get());
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(
        DllGetClassObject(CLSID_VrexLog, IID_IUnknown, reinterpret_cast<void**>(unknown.Put())),
        S_OK);
    EXPECT_EQ(unknown.Get(), static_cast<IUnknown*>(first.Get()));
}

TEST_F(ClassFactoryTest, OtherClassIdsAreNotAvailable) {
    const CLSID others[] = {GUID_NULL, IID_IVrexLog, LIBID_VREXLOGLib, IID_IClassFactory};
    for (const CLSID& clsid : others) {
        void* out = kUntouched;
        EXPECT_EQ(DllGetClassObject(clsid, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(DllGetClassObject(CLSID_VrexLog, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ClassFactoryTest, FactoryOffersOnlyItsOwnInterfaces) {
    const IID refused[] = {IID_IVrexLog, IID_IDispatch, IID_IMarshal};
    for (const IID& iid : refused) {
        void* out = kUntouched;
        EXPECT_EQ(DllGetClassObject(CLSID_VrexLog, iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(ClassFactoryTest, AggregationIsRefusedAndNothingIsBuilt) {
    ComPtr<IClassFactory> factory = Factory();
    ComPtr<IUnknown> outer;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(outer.Put())),
              S_OK);
    const LONG before = ModuleLockCount();
    const IID asked[] = {IID_IUnknown, IID_IVrexLog};
    for (const IID& iid : asked) {
        void* out = kUntouched;
        EXPECT_EQ(factory->CreateInstance(outer.Get(), iid, &out), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(ModuleLockCount(), before);
    }
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IVrexLog, nullptr), E_POINTER);
}

TEST_F(ClassFactoryTest, InterfaceTheRootDoesNotOfferDestroysTheAttempt) {
    ComPtr<IClassFactory> factory = Factory();
    const LONG before = ModuleLockCount();
    const IID refused[] = {IID_IConnectionPointContainer, IID_IVrexLogAM, IID_IVrexLogContent,
                           IID_IClassFactory};
    for (const IID& iid : refused) {
        void* out = kUntouched;
        EXPECT_EQ(factory->CreateInstance(nullptr, iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(ModuleLockCount(), before);
    }
}

TEST_F(ClassFactoryTest, RootObjectAnswersItsInterfacesWithOneIdentity) {
    ComPtr<IClassFactory> factory = Factory();
    const LONG before = ModuleLockCount();
    ComPtr<IVrexLog> root;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IVrexLog, reinterpret_cast<void**>(root.Put())),
              S_OK);
    EXPECT_EQ(ModuleLockCount(), before + 1);

    ComPtr<IUnknown> identity, again;
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(root->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(identity.Put())), S_OK);
    ASSERT_EQ(root->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(dispatch.Put())), S_OK);
    EXPECT_EQ(static_cast<IDispatch*>(root.Get()), dispatch.Get());
    ComPtr<IMarshal> marshal;
    ASSERT_EQ(root->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(marshal.Put())), S_OK);
    ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(again.Put())), S_OK);
    EXPECT_EQ(identity.Get(), again.Get()) << "the marshaler must answer for its outer object";

    // A second root object is another object, counted of its own.
    ComPtr<IUnknown> other;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(other.Put())),
              S_OK);
    EXPECT_NE(other.Get(), identity.Get());
    EXPECT_EQ(ModuleLockCount(), before + 2);
}

TEST_F(ClassFactoryTest, CanUnloadOnlyWithNothingOutstanding) {
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    ComPtr<IClassFactory> factory = Factory();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a client holds the factory";

    ComPtr<IVrexLog> root;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IVrexLog, reinterpret_cast<void**>(root.Put())),
              S_OK);
    factory.Reset();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a root object is alive";
    root.Reset();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    factory = Factory();
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    factory.Reset();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a server lock is held";
    factory = Factory();
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    factory.Reset();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

}  // namespace
