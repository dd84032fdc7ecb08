// The object base, smart pointer, scoped lock and GUID text forms.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "alpha_beta.h"
#include "vrex/com_error.h"
#include "vrex/object.h"

namespace {

using vrex_test::IAlpha;
using vrex_test::IBeta;

int g_live = 0;

class CThing : public vrex::ObjectRoot, public IAlpha, public IBeta {
  public:
    VREX_BEGIN_INTERFACE_MAP(CThing)
    VREX_INTERFACE_ENTRY(IAlpha)
    VREX_INTERFACE_ENTRY(IBeta)
    VREX_END_INTERFACE_MAP()

    static void ObjectCreated() { ++g_live; }
    static void ObjectDestroyed() { --g_live; }
    HRESULT FinalConstruct() { return fail_ ? E_ACCESSDENIED : S_OK; }

    explicit CThing(bool fail = false) : fail_(fail) {}
    int Alpha() override { return 1; }
    int Beta() override { return 2; }

  private:
    bool fail_;
};

TEST(ObjectTest, TableAnswersEachInterfaceWithOneIdentity) {
    vrex::ComPtr<IAlpha> alpha;
    ASSERT_EQ(S_OK, vrex::ComObject<CThing>::CreateAndQuery(IAlpha::kIid, alpha.PutVoid()));
    EXPECT_EQ(1, g_live);
    vrex::ComPtr<IBeta> beta;
    ASSERT_EQ(S_OK, alpha.As(&beta));
    EXPECT_EQ(2, beta->Beta());
    EXPECT_TRUE(vrex::SameObject(alpha.Get(), beta.Get()));
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, alpha->QueryInterface(IID_IClassFactory, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(E_POINTER, alpha->QueryInterface(IID_IUnknown, nullptr));
    alpha = nullptr;
    beta = nullptr;
    EXPECT_EQ(0, g_live);
}

TEST(ObjectTest, FailedFinalConstructLeavesNothing) {
    vrex::ComPtr<vrex::ComObject<CThing>> thing;
    EXPECT_EQ(E_ACCESSDENIED, vrex::ComObject<CThing>::Create(thing, true));
    EXPECT_EQ(nullptr, thing);
    EXPECT_EQ(0, g_live);
}

// The builder's reference is the only one, so letting go of it ends the object; a failed build
// over a held pointer gives that back too and leaves the pointer empty.
TEST(ObjectTest, CreateHandsOutExactlyOneReference) {
    vrex::ComPtr<vrex::ComObject<CThing>> thing;
    ASSERT_EQ(S_OK, vrex::ComObject<CThing>::Create(thing));
    EXPECT_EQ(1u, thing->RefCount());
    EXPECT_EQ(1, g_live);
    EXPECT_EQ(E_ACCESSDENIED, vrex::ComObject<CThing>::Create(thing, true));
    EXPECT_EQ(nullptr, thing);
    EXPECT_EQ(0, g_live);
}

// A release of a reference nobody holds would wrap the count and keep a dead object alive;
// a debug build stops at it. Asked of the count itself: through Release, the release before
// it would already have deleted the object.
TEST(ObjectDeathTest, AReleasePastZeroStopsADebugBuild) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check is built into debug builds only";
#else
    vrex::ComPtr<vrex::ComObject<CThing>> thing;
    ASSERT_EQ(S_OK, vrex::ComObject<CThing>::Create(thing));
    EXPECT_DEATH(
        {
            thing->InternalRelease();
            thing->InternalRelease();
        },
        "nobody held");
#endif
}

TEST(ObjectTest, PutReleasesWhatWasHeld) {
    vrex::ComPtr<IAlpha> a;
    ASSERT_EQ(S_OK, vrex::ComObject<CThing>::CreateAndQuery(IAlpha::kIid, a.PutVoid()));
    ASSERT_EQ(S_OK, vrex::ComObject<CThing>::CreateAndQuery(IAlpha::kIid, a.PutVoid()));
    EXPECT_EQ(1, g_live);
    a.Reset();
    EXPECT_EQ(0, g_live);
}

// Clang's analysis takes every lock for a plain one: entering twice and leaving twice, which is
// what this test does, would be an error there.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif
TEST(ScopedLockTest, EarlyUnlockIsNotRepeatedAndLockIsReentrant) {
    vrex::CriticalSection cs;
    {
        vrex::ScopedLock outer(cs);
        vrex::ScopedLock inner(cs);  // re-entrant on the same thread
        inner.Unlock();
        inner.Unlock();  // no second release
        EXPECT_FALSE(inner.IsLocked());
    }
    // Both guards gave back exactly what they took: another thread can take it.
    bool taken = false;
    std::thread([&] {
        taken = cs.TryLock();
        if (taken) cs.Unlock();
    }).join();
    EXPECT_TRUE(taken);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// The holder is known through nested entries until the last one is left, and only to itself.
TEST(CriticalSectionTest, KnowsItsHolderInADebugBuild) {
#ifdef NDEBUG
    GTEST_SKIP() << "the holder is kept in debug builds only";
#else
    vrex::CriticalSection cs;
    auto seenElsewhere = [&] {
        bool held = true;
        std::thread([&] { held = cs.HeldByThisThread(); }).join();
        return held;
    };
    EXPECT_FALSE(cs.HeldByThisThread());
    cs.Lock();
    cs.Lock();
    cs.Unlock();
    EXPECT_TRUE(cs.HeldByThisThread());
    EXPECT_FALSE(seenElsewhere());
    cs.Unlock();
    EXPECT_FALSE(cs.HeldByThisThread());
#endif
}

TEST(ComErrorTest, GuardMapsExceptions) {
    EXPECT_EQ(E_ABORT, vrex::Guard([]() -> HRESULT { vrex::Throw(E_ABORT); }));
    EXPECT_EQ(E_FAIL, vrex::Guard([]() -> HRESULT { throw std::runtime_error("x"); }));
    EXPECT_EQ(S_FALSE, vrex::Guard([] { return S_FALSE; }));
    EXPECT_EQ(S_OK, vrex::Guard([] {}));
}

TEST(GuidTest, TextRoundTripAndStrictParse) {
    const GUID g = {0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
    OLECHAR text[39];
    ASSERT_EQ(39, StringFromGUID2(g, text, 39));
    EXPECT_EQ(std::u16string(u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"), std::u16string(text));
    EXPECT_EQ(0, StringFromGUID2(g, text, 38));
    GUID back{};
    ASSERT_EQ(S_OK, CLSIDFromString(u"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", &back));
    EXPECT_TRUE(IsEqualGUID(g, back));
    for (const char16_t* bad :
         {u"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F}",
          u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}x", u"{0A1B2C3D_4E5F-6071-8293-A4B5C6D7E8F9}",
          u""}) {
        EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromString(bad, &back)) << std::string(bad, bad + 0);
    }
}

TEST(StatusTest, Win32Wrapping) {
    EXPECT_EQ(MakeHresult(0x80070020), HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(S_OK, HRESULT_FROM_WIN32(0));
    EXPECT_EQ(E_FAIL, HRESULT_FROM_WIN32(static_cast<DWORD>(E_FAIL)));
}

}  // namespace
