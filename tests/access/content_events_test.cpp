// Content events on one thread: the container and the point, the slot and cookie rules, the
// firing loop and sinks that act from inside their events.
#include <gtest/gtest.h>

#include <stdexcept>

#include "event_test_objects.h"

namespace {

using event_test::EventLog;
using event_test::MakeSink;
using event_test::MakeSource;
using event_test::PointOf;
using event_test::TestSink;
using Log = std::vector<std::string>;

class ContentEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        source = MakeSource();
        point = PointOf(source.Get());
    }
    void TearDown() override {
        point.Reset();
        source.Reset();
        EXPECT_EQ(0, event_test::g_liveSources.load());
        EXPECT_EQ(0, event_test::g_liveSinks.load()) << "a sink reference was leaked";
    }
    DWORD Connect(TestSink* sink) {
        DWORD cookie = 0;
        EXPECT_EQ(S_OK, point->Advise(sink, &cookie));
        EXPECT_NE(0u, cookie);
        sink->cookie = cookie;
        return cookie;
    }

    EventLog log;
    vrex::ComPtr<event_test::ITestSource> source;
    vrex::ComPtr<IConnectionPoint> point;
};

TEST_F(ContentEventsTest, WithoutSinksChangesSucceedAndFireNothing) {
    EXPECT_EQ(S_OK, source->Add());
    EXPECT_EQ(S_OK, source->Delete(0));
    EXPECT_EQ(S_OK, source->Clear());
    EXPECT_EQ(S_OK, source->Destroy());
    EXPECT_TRUE(log.Take().empty());
}

TEST_F(ContentEventsTest, EveryEventReachesEverySinkThroughItsMethodTable) {
    auto a = MakeSink("a", &log);
    Connect(a.Get());
    EXPECT_EQ(S_OK, source->Add());
    EXPECT_EQ(S_OK, source->Add());
    EXPECT_EQ(S_OK, source->Delete(1));
    EXPECT_EQ(S_OK, source->Clear());
    EXPECT_EQ(S_OK, source->Destroy());
    EXPECT_EQ((Log{"a:AddLogRecord(1)", "a:AddLogRecord(2)", "a:DeleteLogRecord(1)", "a:ClearLog",
                   "a:DestroyLog"}),
              log.Take());
    EXPECT_EQ(E_INVALIDARG, source->Delete(5));  // a failed change fires nothing
    EXPECT_TRUE(log.Take().empty());
}

TEST_F(ContentEventsTest, SinksAreCalledInSlotOrderAndAnEmptiedSlotIsReused) {
    auto a = MakeSink("a", &log), b = MakeSink("b", &log), c = MakeSink("c", &log);
    Connect(a.Get());
    const DWORD bCookie = Connect(b.Get());
    Connect(c.Get());
    EXPECT_EQ(S_OK, source->Add());
    EXPECT_EQ((Log{"a:AddLogRecord(1)", "b:AddLogRecord(1)", "c:AddLogRecord(1)"}), log.Take());

    EXPECT_EQ(S_OK, point->Unadvise(bCookie));
    auto d = MakeSink("d", &log);
    const DWORD dCookie = Connect(d.Get());
    EXPECT_NE(bCookie, dCookie) << "a reused slot must not reuse the old connection's cookie";
    EXPECT_EQ(S_OK, source->Add());
    EXPECT_EQ((Log{"a:AddLogRecord(2)", "d:AddLogRecord(2)", "c:AddLogRecord(2)"}), log.Take());

    // The removed cookie names nothing, in particular not d, which took its slot.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(bCookie));
    EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(0));
    EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(0xDEADBEEF));
    EXPECT_EQ(S_OK, source->Add());
    EXPECT_EQ(3u, log.Take().size());
}

TEST_F(ContentEventsTest, TheSameSinkTwiceHasTwoSlotsAndTwoReferences) {
    auto a = MakeSink("a", &log);
    DWORD first = 0, second = 0;
    ASSERT_EQ(S_OK, point->Advise(a.Get(), &first));
    ASSERT_EQ(S_OK, point->Advise(a.Get(), &second));
    EXPECT_NE(first, second);
    EXPECT_EQ(3u, a->Refs());
    EXPECT_EQ(S_OK, source->Add());
    EXPECT_EQ((Log{"a:AddLogRecord(1)", "a:AddLogRecord(1)"}), log.Take());

    EXPECT_EQ(S_OK, point->Unadvise(first));
    EXPECT_EQ(2u, a->Refs());
    EXPECT_EQ(S_OK, source->Add());
    EXPECT_EQ((Log{"a:AddLogRecord(2)"}), log.Take());
}

TEST_F(ContentEventsTest, ASinkThatDisconnectsItselfFinishesItsCallAndHearsNoMore) {
    auto self = MakeSink("self", &log), next = MakeSink("next", &log);
    Connect(self.Get());
    Connect(next.Get());
    vrex::ComPtr<IConnectionPoint> p = point;
    bool aliveAfterUnadvise = false;
    self->onEvent = [&](TestSink& me, const std::string&, LONG) {
        EXPECT_EQ(S_OK, p->Unadvise(me.cookie));
        // The list's reference is gone; the loop's own keeps this sink alive here.
        aliveAfterUnadvise = me.Refs() >= 1 && me.Name() == "self";
        return S_OK;
    };
    self.Reset();  // from now on only the list, and the loop during a call, hold it
    ASSERT_EQ(2, event_test::g_liveSinks.load());

    EXPECT_EQ(S_OK, source->Add());
    EXPECT_TRUE(aliveAfterUnadvise);
    EXPECT_EQ((Log{"self:AddLogRecord(1)", "next:AddLogRecord(1)"}), log.Take());
    EXPECT_EQ(1, event_test::g_liveSinks.load()) << "released after its call";

    EXPECT_EQ(S_OK, source->Add());
    EXPECT_EQ((Log{"next:AddLogRecord(2)"}), log.Take());
}

TEST_F(ContentEventsTest, AFailingSinkChangesNothing) {
    auto a = MakeSink("a", &log), b = MakeSink("b", &log);
    a->onEvent = [](TestSink&, const std::string&, LONG) { return E_ACCESSDENIED; };
    Connect(a.Get());
    Connect(b.Get());
    EXPECT_EQ(S_OK, source->Add());
    EXPECT_EQ(S_OK, source->Delete(0));
    EXPECT_EQ((Log{"a:AddLogRecord(1)", "b:AddLogRecord(1)", "a:DeleteLogRecord(0)",
                   "b:DeleteLogRecord(0)"}),
              log.Take());
}

TEST_F(ContentEventsTest, AThrowingSinkStopsTheLoopAndTheChangeReportsFailure) {
    auto a = MakeSink("a", &log), b = MakeSink("b", &log), c = MakeSink("c", &log);
    b->onEvent = [](TestSink&, const std::string&, LONG) -> HRESULT {
        throw std::runtime_error("sink failed");
    };
    Connect(a.Get());
    Connect(b.Get());
    Connect(c.Get());

    EXPECT_EQ(E_FAIL, source->Add());
    EXPECT_EQ((Log{"a:AddLogRecord(1)", "b:AddLogRecord(1)"}), log.Take());
    EXPECT_EQ(1, source->Count()) << "the change stands";
    EXPECT_EQ(E_FAIL, source->Delete(0));
    EXPECT_EQ(E_FAIL, source->Clear());
    log.Take();
    EXPECT_EQ(S_OK, source->Destroy()) << "Destroy swallows it";
    EXPECT_EQ((Log{"a:DestroyLog", "b:DestroyLog"}), log.Take());
    EXPECT_EQ(2u, b->Refs()) << "the loop's reference was given back";

    // A ComError from a sink is still an exception of the sink, not a status of the change.
    b->onEvent = [](TestSink&, const std::string&, LONG) -> HRESULT {
        vrex::Throw(E_ACCESSDENIED);
    };
    EXPECT_EQ(E_FAIL, source->Add());
}

TEST_F(ContentEventsTest, AdviseRefusals) {
    DWORD cookie = 77;
    EXPECT_EQ(E_POINTER, point->Advise(nullptr, &cookie));
    EXPECT_EQ(0u, cookie);
    auto a = MakeSink("a", &log);
    EXPECT_EQ(E_POINTER, point->Advise(a.Get(), nullptr));

    struct Case {
        const char* what;
        HRESULT answer;
        HRESULT expected;
    };
    const Case cases[] = {
        {"does not offer the event interface", E_NOINTERFACE, CONNECT_E_CANNOTCONNECT},
        {"other failures pass unchanged", E_ACCESSDENIED, E_ACCESSDENIED},
        {"out of memory", E_OUTOFMEMORY, E_OUTOFMEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a->answerForEvents = c.answer;
        cookie = 77;
        EXPECT_EQ(c.expected, point->Advise(a.Get(), &cookie));
        EXPECT_EQ(0u, cookie);
        EXPECT_EQ(1u, a->Refs());
    }
    EXPECT_EQ(S_OK, source->Add());
    EXPECT_TRUE(log.Take().empty());
}

TEST(ContentEventsLimitTest, AListThatCannotGrowRefusesAndKeepsNoReference) {
    EventLog log;
    {
        auto source = MakeSource(2);
        auto point = PointOf(source.Get());
        auto a = MakeSink("a", &log), b = MakeSink("b", &log), c = MakeSink("c", &log);
        DWORD ca = 0, cb = 0, cc = 77;
        ASSERT_EQ(S_OK, point->Advise(a.Get(), &ca));
        ASSERT_EQ(S_OK, point->Advise(b.Get(), &cb));
        EXPECT_EQ(CONNECT_E_ADVISELIMIT, point->Advise(c.Get(), &cc));
        EXPECT_EQ(0u, cc);
        EXPECT_EQ(1u, c->Refs());
        // An emptied slot is not growth: it takes the next connection.
        ASSERT_EQ(S_OK, point->Unadvise(ca));
        ASSERT_EQ(S_OK, point->Advise(c.Get(), &cc));
        EXPECT_EQ(S_OK, source->Add());
        EXPECT_EQ((Log{"c:AddLogRecord(1)", "b:AddLogRecord(1)"}), log.Take());
    }
    EXPECT_EQ(0, event_test::g_liveSinks.load());
}

// Firing under the object lock would run the sinks under it; a debug build stops there.
TEST(ContentEventsDeathTest, FiringUnderTheObjectLockStopsADebugBuild) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check is built into debug builds only";
#else
    vrex::ComPtr<vrex::ComObject<event_test::CTestSource> > source;
    ASSERT_EQ(S_OK, vrex::ComObject<event_test::CTestSource>::Create(source));
    EXPECT_DEATH(
        {
            vrex::ScopedLock lock(source->ObjectLock());
            (void)source->FireClearLog();
        },
        "under the object lock");
#endif
}

TEST_F(ContentEventsTest, ContainerAndPoint) {
    vrex::ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(S_OK, source->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()));
    EXPECT_TRUE(vrex::SameObject(source.Get(), container.Get()));

    IConnectionPoint* found = reinterpret_cast<IConnectionPoint*>(1);
    EXPECT_EQ(CONNECT_E_NOCONNECTION, container->FindConnectionPoint(IID_IVrexLogContent, &found));
    EXPECT_EQ(nullptr, found);
    EXPECT_EQ(E_POINTER, container->FindConnectionPoint(IID_IVrexLogContentEvents, nullptr));
    vrex::ComPtr<IConnectionPoint> again;
    ASSERT_EQ(S_OK, container->FindConnectionPoint(IID_IVrexLogContentEvents, again.Put()));
    EXPECT_EQ(point.Get(), again.Get());

    IID iid = IID_NULL;
    EXPECT_EQ(S_OK, point->GetConnectionInterface(&iid));
    EXPECT_EQ(IID_IVrexLogContentEvents, iid);
    EXPECT_EQ(E_POINTER, point->GetConnectionInterface(nullptr));
    vrex::ComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(S_OK, point->GetConnectionPointContainer(back.Put()));
    EXPECT_EQ(container.Get(), back.Get());
    EXPECT_EQ(E_POINTER, point->GetConnectionPointContainer(nullptr));

    // The point is its own little object: IConnectionPoint and IUnknown, nothing of its owner.
    vrex::ComPtr<IUnknown> pointIdentity;
    ASSERT_EQ(S_OK, point->QueryInterface(IID_IUnknown, pointIdentity.PutVoid()));
    EXPECT_EQ(static_cast<IUnknown*>(point.Get()), pointIdentity.Get());
    for (const IID* other : {&IID_IConnectionPointContainer, &event_test::ITestSource::kIid,
                             &IID_IMarshal, &IID_IVrexLogContentEvents}) {
        void* none = reinterpret_cast<void*>(1);
        EXPECT_EQ(E_NOINTERFACE, point->QueryInterface(*other, &none));
        EXPECT_EQ(nullptr, none);
    }

    vrex::ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(S_OK, container->EnumConnectionPoints(points.Put()));
    IConnectionPoint* listed[2] = {};
    ULONG fetched = 0;
    EXPECT_EQ(S_FALSE, points->Next(2, listed, &fetched));
    ASSERT_EQ(1u, fetched);
    EXPECT_EQ(point.Get(), listed[0]);
    listed[0]->Release();
    EXPECT_EQ(E_POINTER, container->EnumConnectionPoints(nullptr));
}

TEST_F(ContentEventsTest, AReferenceOnThePointOrTheContainerKeepsTheSourceAlive) {
    vrex::ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(S_OK, source->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()));
    auto* object = static_cast<event_test::CTestSource*>(source.Get());
    const ULONG before = object->RefCount();
    point->AddRef();
    EXPECT_EQ(before + 1, object->RefCount());
    point->Release();

    auto a = MakeSink("a", &log);
    Connect(a.Get());
    source.Reset();
    container.Reset();
    EXPECT_EQ(1, event_test::g_liveSources.load()) << "the point holds it";
    vrex::ComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(S_OK, point->GetConnectionPointContainer(back.Put()));
    point.Reset();
    EXPECT_EQ(1, event_test::g_liveSources.load()) << "the container holds it";
    EXPECT_EQ(2u, a->Refs());
    back.Reset();
    EXPECT_EQ(0, event_test::g_liveSources.load());
    EXPECT_EQ(1u, a->Refs()) << "destruction releases every sink still connected";
}

TEST_F(ContentEventsTest, EnumConnectionsIsASnapshotWithItsOwnReferences) {
    auto a = MakeSink("a", &log), b = MakeSink("b", &log), c = MakeSink("c", &log);
    const DWORD ca = Connect(a.Get());
    const DWORD cb = Connect(b.Get());
    const DWORD cc = Connect(c.Get());
    ASSERT_EQ(S_OK, point->Unadvise(cb));

    vrex::ComPtr<IEnumConnections> connections;
    ASSERT_EQ(S_OK, point->EnumConnections(connections.Put()));
    EXPECT_EQ(3u, a->Refs());  // creator, list, snapshot
    EXPECT_EQ(E_POINTER, point->EnumConnections(nullptr));

    // Later changes do not reach the snapshot, and what it holds stays alive.
    ASSERT_EQ(S_OK, point->Unadvise(ca));
    auto d = MakeSink("d", &log);
    Connect(d.Get());
    TestSink* rawA = a.Get();
    a.Reset();

    CONNECTDATA got[4] = {};
    ULONG fetched = 0;
    EXPECT_EQ(S_FALSE, connections->Next(4, got, &fetched));
    ASSERT_EQ(2u, fetched);
    EXPECT_EQ(static_cast<IUnknown*>(rawA), got[0].pUnk);
    EXPECT_EQ(ca, got[0].dwCookie);
    EXPECT_EQ(static_cast<IUnknown*>(c.Get()), got[1].pUnk);
    EXPECT_EQ(cc, got[1].dwCookie);
    EXPECT_EQ(4u, c->Refs());  // creator, list, snapshot, and the one just handed out
    got[1].pUnk->Release();
    got[0].pUnk->Release();
    EXPECT_EQ(4, event_test::g_liveSinks.load()) << "a lives on in the snapshot";
    connections.Reset();
    EXPECT_EQ(3, event_test::g_liveSinks.load()) << "b, c, d; a is gone with the snapshot";
    EXPECT_EQ(2u, c->Refs());
}

TEST_F(ContentEventsTest, ASinkMayCallBackIntoItsSourceFromInsideAnEvent) {
    auto x = MakeSink("x", &log), y = MakeSink("y", &log);
    vrex::ComPtr<event_test::ITestSource> s = source;
    LONG seenCount = -1;
    x->onEvent = [&](TestSink&, const std::string& event, LONG) {
        if (event == "AddLogRecord") {
            seenCount = s->Count();         // reads the source: no lock is held
            EXPECT_EQ(S_OK, s->Delete(0));  // fires a nested event to everyone
        }
        return S_OK;
    };
    Connect(x.Get());
    Connect(y.Get());
    EXPECT_EQ(S_OK, source->Add());
    EXPECT_EQ(1, seenCount);
    EXPECT_EQ((Log{"x:AddLogRecord(1)", "x:DeleteLogRecord(0)", "y:DeleteLogRecord(0)",
                   "y:AddLogRecord(1)"}),
              log.Take());
}

TEST_F(ContentEventsTest, NoLockIsHeldWhileASinkRuns) {
    auto* object = static_cast<event_test::CTestSource*>(source.Get());
    ASSERT_TRUE(object->LockIsFree());
    auto a = MakeSink("a", &log), b = MakeSink("b", &log);
    int checked = 0;
    auto check = [&](TestSink&, const std::string&, LONG) {
        EXPECT_TRUE(object->LockIsFree());
        ++checked;
        return S_OK;
    };
    a->onEvent = check;
    b->onEvent = check;
    Connect(a.Get());
    Connect(b.Get());
    EXPECT_EQ(S_OK, source->Add());
    EXPECT_EQ(S_OK, source->Destroy());
    EXPECT_EQ(4, checked);
}

TEST_F(ContentEventsTest, ASinkMayDisconnectAnotherFromInsideAnEvent) {
    auto x = MakeSink("x", &log), y = MakeSink("y", &log), z = MakeSink("z", &log);
    vrex::ComPtr<IConnectionPoint> p = point;
    Connect(x.Get());
    Connect(y.Get());
    Connect(z.Get());
    TestSink* victim = y.Get();
    x->onEvent = [&](TestSink&, const std::string&, LONG) {
        if (victim) {
            EXPECT_EQ(S_OK, p->Unadvise(victim->cookie));
        }
        victim = nullptr;
        return S_OK;
    };
    y.Reset();  // the list holds y's only reference
    EXPECT_EQ(S_OK, source->Add());
    EXPECT_EQ((Log{"x:AddLogRecord(1)", "z:AddLogRecord(1)"}), log.Take());
    EXPECT_EQ(2, event_test::g_liveSinks.load()) << "y was released by its disconnection";
}

// A sink connected during the loop is called for the current event only when it lands in an
// empty slot after the current position and below the count read at the start.
TEST_F(ContentEventsTest, ASinkConnectedDuringTheLoopFollowsTheSlotRules) {
    auto x = MakeSink("x", &log), gone = MakeSink("gone", &log), z = MakeSink("z", &log);
    auto intoHole = MakeSink("hole", &log), atEnd = MakeSink("end", &log);
    vrex::ComPtr<IConnectionPoint> p = point;
    Connect(x.Get());
    const DWORD goneCookie = Connect(gone.Get());
    Connect(z.Get());
    ASSERT_EQ(S_OK, point->Unadvise(goneCookie));  // slots: x, empty, z
    int round = 0;
    x->onEvent = [&](TestSink&, const std::string&, LONG) {
        if (++round == 1) {
            EXPECT_EQ(S_OK, p->Advise(intoHole.Get(), &intoHole->cookie));  // slot 1
            EXPECT_EQ(S_OK, p->Advise(atEnd.Get(), &atEnd->cookie));        // slot 3
        }
        return S_OK;
    };
    EXPECT_EQ(S_OK, source->Add());
    EXPECT_EQ((Log{"x:AddLogRecord(1)", "hole:AddLogRecord(1)", "z:AddLogRecord(1)"}), log.Take());
    EXPECT_EQ(S_OK, source->Add());
    EXPECT_EQ((Log{"x:AddLogRecord(2)", "hole:AddLogRecord(2)", "z:AddLogRecord(2)",
                   "end:AddLogRecord(2)"}),
              log.Take());
}

}  // namespace
