// Enumerators over snapshots: the documented Next/Skip/Reset/Clone rules and who holds what.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vrex/connpoint.h"

namespace {

// A bare counted object, to watch the references that the enumerator takes and gives.
class Counted final : public IUnknown {
  public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!(riid == IID_IUnknown)) return E_NOINTERFACE;
        AddRef();
        *object = this;
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    std::atomic<ULONG> refs{0};
};

// An enumerator of n connections with cookies 1..n; each element's reference taken as the
// caller of Create must.
vrex::ComPtr<IEnumConnections> Enumerate(std::vector<Counted>& objects) {
    std::vector<CONNECTDATA> items;
    for (size_t i = 0; i < objects.size(); ++i) {
        objects[i].AddRef();
        items.push_back({&objects[i], static_cast<DWORD>(i + 1)});
    }
    vrex::ComPtr<IEnumConnections> e;
    EXPECT_EQ(S_OK, vrex::ConnectionsEnum::Create(std::move(items), e.Put()));
    return e;
}

std::vector<DWORD> Drain(IEnumConnections* e) {
    std::vector<DWORD> cookies;
    CONNECTDATA cd;
    while (e->Next(1, &cd, nullptr) == S_OK) {
        cookies.push_back(cd.dwCookie);
        cd.pUnk->Release();
    }
    return cookies;
}

TEST(SnapshotEnumTest, NextSkipResetFollowTheEnumeratorRules) {
    std::vector<Counted> objects(3);
    auto e = Enumerate(objects);
    CONNECTDATA got[5] = {};
    ULONG fetched = 99;

    EXPECT_EQ(S_OK, e->Next(2, got, &fetched));
    EXPECT_EQ(2u, fetched);
    EXPECT_EQ(1u, got[0].dwCookie);
    EXPECT_EQ(2u, got[1].dwCookie);
    EXPECT_EQ(2u, objects[0].refs);  // the snapshot's and the caller's
    got[0].pUnk->Release();
    got[1].pUnk->Release();

    EXPECT_EQ(S_FALSE, e->Next(5, got, &fetched));  // fewer were left
    EXPECT_EQ(1u, fetched);
    EXPECT_EQ(3u, got[0].dwCookie);
    got[0].pUnk->Release();
    EXPECT_EQ(S_FALSE, e->Next(1, got, &fetched));
    EXPECT_EQ(0u, fetched);

    EXPECT_EQ(S_OK, e->Reset());
    EXPECT_EQ(S_OK, e->Skip(2));
    EXPECT_EQ((std::vector<DWORD>{3}), Drain(e.Get()));
    e->Reset();
    EXPECT_EQ(S_FALSE, e->Skip(4));  // past the end: stays at the end
    EXPECT_TRUE(Drain(e.Get()).empty());
    e->Reset();
    EXPECT_EQ(S_OK, e->Skip(0));
    EXPECT_EQ((std::vector<DWORD>{1, 2, 3}), Drain(e.Get()));
}

TEST(SnapshotEnumTest, BadArgumentsReturnNothingToRelease) {
    std::vector<Counted> objects(2);
    auto e = Enumerate(objects);
    CONNECTDATA got[2] = {};
    ULONG fetched = 99;
    EXPECT_EQ(E_POINTER, e->Next(1, nullptr, &fetched));
    EXPECT_EQ(0u, fetched);
    EXPECT_EQ(E_INVALIDARG, e->Next(2, got, nullptr));  // a count is needed for more than one
    EXPECT_EQ(E_INVALIDARG, e->Next(0, got, &fetched));
    EXPECT_EQ(1u, objects[0].refs);
    EXPECT_EQ(E_POINTER, e->Clone(nullptr));
    EXPECT_EQ((std::vector<DWORD>{1, 2}), Drain(e.Get())) << "the position did not move";
}

TEST(SnapshotEnumTest, ACloneSharesTheSnapshotAndStartsWhereItsOriginalIs) {
    std::vector<Counted> objects(3);
    auto e = Enumerate(objects);
    ASSERT_EQ(S_OK, e->Skip(1));
    vrex::ComPtr<IEnumConnections> clone;
    ASSERT_EQ(S_OK, e->Clone(clone.Put()));
    EXPECT_EQ(1u, objects[0].refs) << "one snapshot for both";
    e.Reset();
    EXPECT_EQ(1u, objects[0].refs) << "the clone keeps the snapshot";
    EXPECT_EQ((std::vector<DWORD>{2, 3}), Drain(clone.Get()));
    clone.Reset();
    for (const Counted& o : objects) EXPECT_EQ(0u, o.refs);
}

TEST(SnapshotEnumTest, CreateTakesOverTheReferencesEvenWhenItFails) {
    Counted one;
    one.AddRef();
    std::vector<IConnectionPoint*> none;
    std::vector<CONNECTDATA> items{{&one, 1}};
    EXPECT_EQ(E_POINTER, vrex::ConnectionsEnum::Create(std::move(items), nullptr));
    EXPECT_EQ(0u, one.refs);

    vrex::ComPtr<IEnumConnectionPoints> empty;
    ASSERT_EQ(S_OK, vrex::ConnectionPointsEnum::Create(std::move(none), empty.Put()));
    IConnectionPoint* cp = nullptr;
    EXPECT_EQ(S_FALSE, empty->Next(1, &cp, nullptr));
    EXPECT_EQ(nullptr, cp);
}

// Threads sharing one enumerator each get distinct elements, and all of them together get each
// element exactly once.
TEST(SnapshotEnumTest, ThreadsSharingOneEnumeratorSplitItsElements) {
    std::vector<Counted> objects(400);
    auto e = Enumerate(objects);
    std::vector<std::vector<DWORD>> seen(4);
    std::vector<std::thread> threads;
    for (auto& mine : seen) threads.emplace_back([&e, &mine] { mine = Drain(e.Get()); });
    for (auto& t : threads) t.join();
    std::vector<int> hits(objects.size() + 1, 0);
    for (const auto& mine : seen)
        for (DWORD c : mine) ++hits[c];
    for (size_t c = 1; c < hits.size(); ++c) EXPECT_EQ(1, hits[c]) << "cookie " << c;
}

}  // namespace
