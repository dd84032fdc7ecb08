// The free-threaded marshaler as an aggregated inner object: identity and reference counts.
#include <gtest/gtest.h>

#include "alpha_beta.h"
#include "vrex/free_threaded.h"

namespace {

using vrex_test::IAlpha;
using vrex_test::IBeta;

int g_live = 0;

class CThing : public vrex::FreeThreadedObjectRoot<CThing>, public IAlpha, public IBeta {
  public:
    VREX_BEGIN_INTERFACE_MAP(CThing)
    VREX_INTERFACE_ENTRY(IAlpha)
    VREX_INTERFACE_ENTRY(IBeta)
    VREX_INTERFACE_ENTRY_FREE_THREADED_MARSHALER()
    VREX_END_INTERFACE_MAP()

    static void ObjectCreated() { ++g_live; }
    static void ObjectDestroyed() { --g_live; }
    int Alpha() override { return 1; }
    int Beta() override { return 2; }
    IUnknown* Inner() const { return marshaler_.Get(); }
};

using Thing = vrex::ComObject<CThing>;

vrex::ComPtr<IAlpha> MakeThing() {
    vrex::ComPtr<IAlpha> alpha;
    EXPECT_EQ(S_OK, Thing::CreateAndQuery(IAlpha::kIid, alpha.PutVoid()));
    return alpha;
}

vrex::ComPtr<IUnknown> IdentityOf(IUnknown* p) {
    vrex::ComPtr<IUnknown> unknown;
    EXPECT_EQ(S_OK, p->QueryInterface(IID_IUnknown, unknown.PutVoid()));
    return unknown;
}

TEST(MarshalAggregationTest, IMarshalLeadsBackToTheOuterIdentity) {
    vrex::ComPtr<IAlpha> alpha = MakeThing();
    vrex::ComPtr<IMarshal> marshal;
    ASSERT_EQ(S_OK, alpha->QueryInterface(IID_IMarshal, marshal.PutVoid()));
    ASSERT_TRUE(marshal);

    EXPECT_EQ(IdentityOf(alpha.Get()).Get(), IdentityOf(marshal.Get()).Get());
    // Every interface of the outer object is reachable from IMarshal, and IMarshal from them.
    vrex::ComPtr<IBeta> beta;
    ASSERT_EQ(S_OK, marshal->QueryInterface(IBeta::kIid, beta.PutVoid()));
    EXPECT_EQ(2, beta->Beta());
    vrex::ComPtr<IMarshal> again;
    ASSERT_EQ(S_OK, beta->QueryInterface(IID_IMarshal, again.PutVoid()));
    EXPECT_EQ(marshal.Get(), again.Get());
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, marshal->QueryInterface(IID_IClassFactory, &none));
    EXPECT_EQ(nullptr, none);
}

TEST(MarshalAggregationTest, ReferencesThroughIMarshalCountOnTheOuterObject) {
    vrex::ComPtr<IAlpha> alpha = MakeThing();
    auto* thing = static_cast<CThing*>(alpha.Get());
    ASSERT_EQ(1u, thing->RefCount());

    IMarshal* marshal = nullptr;
    ASSERT_EQ(S_OK, alpha->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)));
    EXPECT_EQ(2u, thing->RefCount());
    EXPECT_EQ(3u, marshal->AddRef());
    EXPECT_EQ(2u, marshal->Release());

    // The outer object lives on a reference held only through IMarshal, and dies with it.
    alpha.Reset();
    EXPECT_EQ(1, g_live);
    EXPECT_EQ(0u, marshal->Release());
    EXPECT_EQ(0, g_live);
}

TEST(MarshalAggregationTest, TheInnerUnknownDoesNotDelegate) {
    vrex::ComPtr<IAlpha> alpha = MakeThing();
    auto* thing = static_cast<CThing*>(alpha.Get());
    IUnknown* inner = thing->Inner();
    ASSERT_NE(nullptr, inner);

    // Its IUnknown is itself, counted on itself: the outer's count does not move.
    vrex::ComPtr<IUnknown> self;
    ASSERT_EQ(S_OK, inner->QueryInterface(IID_IUnknown, self.PutVoid()));
    EXPECT_EQ(inner, self.Get());
    EXPECT_NE(IdentityOf(alpha.Get()).Get(), inner);
    EXPECT_EQ(1u, thing->RefCount());
    self.Reset();

    // It answers only IMarshal beyond IUnknown, and that reference is the outer's.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, inner->QueryInterface(IAlpha::kIid, &none));
    EXPECT_EQ(nullptr, none);
    vrex::ComPtr<IMarshal> marshal;
    ASSERT_EQ(S_OK, inner->QueryInterface(IID_IMarshal, marshal.PutVoid()));
    EXPECT_EQ(2u, thing->RefCount());
}

TEST(MarshalAggregationTest, CreationArguments) {
    EXPECT_EQ(E_INVALIDARG, CoCreateFreeThreadedMarshaler(nullptr, nullptr));

    // Without an outer object the marshaler is its own identity and counts on itself.
    IUnknown* alone = reinterpret_cast<IUnknown*>(1);
    ASSERT_EQ(S_OK, CoCreateFreeThreadedMarshaler(nullptr, &alone));
    ASSERT_NE(nullptr, alone);
    IMarshal* marshal = nullptr;
    ASSERT_EQ(S_OK, alone->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)));
    EXPECT_EQ(alone, IdentityOf(marshal).Get());
    EXPECT_EQ(1u, marshal->Release());
    EXPECT_EQ(0u, alone->Release());  // freed: the leak checker of the asan build watches this
}

// An outer that is not built on the object base: the rules are those of the interface alone.
class HandWrittenOuter final : public IAlpha {
  public:
    HRESULT Init() { return CoCreateFreeThreadedMarshaler(this, &inner_); }
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IAlpha::kIid) {
            AddRef();
            *object = static_cast<IAlpha*>(this);
            return S_OK;
        }
        if (riid == IID_IMarshal) return inner_->QueryInterface(riid, object);
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG n = --refs_;
        if (n == 0) {
            inner_->Release();
            destroyed_ = true;
        }
        return n;
    }
    int Alpha() override { return 7; }
    bool destroyed_ = false;
    ULONG refs_ = 1;

  private:
    IUnknown* inner_ = nullptr;
};

TEST(MarshalAggregationTest, ServesAnOuterObjectOfAnyMaker) {
    HandWrittenOuter outer;
    ASSERT_EQ(S_OK, outer.Init());
    EXPECT_EQ(1u, outer.refs_);  // aggregation takes no reference on the outer

    IMarshal* marshal = nullptr;
    ASSERT_EQ(S_OK, outer.QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)));
    EXPECT_EQ(2u, outer.refs_);
    IAlpha* alpha = nullptr;
    ASSERT_EQ(S_OK, marshal->QueryInterface(IAlpha::kIid, reinterpret_cast<void**>(&alpha)));
    EXPECT_EQ(7, alpha->Alpha());
    EXPECT_EQ(3u, outer.refs_);
    alpha->Release();
    marshal->Release();
    EXPECT_EQ(0u, outer.Release());
    EXPECT_TRUE(outer.destroyed_);
}

}  // namespace
