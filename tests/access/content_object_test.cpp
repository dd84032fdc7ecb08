// The content object through its client interface: records, positions, out values, events, and
// what a destroyed or emptied log does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "access/content_object.h"
#include "testlib/log_fixture.h"
#include "vrex/clock.h"
#include "vrex/marshal.h"

namespace {

using vrex_test::Bstr;
using vrex_test::ByteArray;
using vrex_test::CountOf;
using vrex_test::LogEvent;
using vrex_test::Read;
using vrex_test::RecordingSink;

// Adds nothing to LogTest, which supplies the members and helpers the tests use unqualified:
// vrexLog, root and life, and Open, Manager, Add and FileOf.
class ContentObjectTest : public vrex_test::LogTest {};

TEST_F(ContentObjectTest, UnusableIdsOpenNothingAndTouchNoFile) {
    struct Case {
        std::u16string id;
        HRESULT expected;
    };
    // The ids are empty or hold a path separator, a character Windows bars from file names, or a
    // NUL. The last one gives its length, 3, because a string built from the bare literal would
    // stop at the leading NUL and only repeat the empty case.
    const Case cases[] = {
        {u"", E_INVALIDARG},     {u"a/b", E_INVALIDARG},
        {u"a\\b", E_INVALIDARG}, {u"c:x", E_INVALIDARG},
        {u"a*b", E_INVALIDARG},  {u"a?b", E_INVALIDARG},
        {u"a|b", E_INVALIDARG},  {u"<a>", E_INVALIDARG},
        {u"a\"b", E_INVALIDARG}, {std::u16string(u"\0ab", 3), E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vrex::WideToUtf8(c.id));
        // Starts as a non-null dummy so that the null check below proves the failed call itself
        // cleared the out pointer. It is a raw pointer because a smart pointer would try to
        // release the dummy address if the call left it in place.
        IVrexLogContent* log = reinterpret_cast<IVrexLogContent*>(1);
        EXPECT_EQ(c.expected, vrexLog->get_DictionaryLog(1, Bstr(c.id).Get(), &log));
        EXPECT_EQ(nullptr, log);
        auto manager = Manager(u"u");
        // The append path takes an id of its own, so it has to refuse the same ids with the same
        // code. The table check after it covers both calls: neither may leave an entry behind.
        EXPECT_EQ(c.expected, Add(manager.Get(), c.id));
        EXPECT_EQ(0u, vrexlog::OpenLogTable::Instance().Size());
    }
    // Nothing was created in the log folder (it may itself have been made).
    EXPECT_FALSE(vrex_test::PathExists(root.Folder() + "/.vdl"));
    // Iterating a folder that does not exist would throw, so its absence is accepted first. Each
    // leftover is reported by its path, which says more than the final count.
    if (vrex_test::PathExists(root.Folder())) {
        int entries = 0;
        for (const auto& e : std::filesystem::directory_iterator(root.Folder())) {
            ADD_FAILURE() << "left behind: " << e.path();
            ++entries;
        }
        EXPECT_EQ(0, entries);
    }
}

TEST_F(ContentObjectTest, RecordsComeBackInOrderWithEveryValue) {
    auto log = Open(u"{0A1B}");
    auto anna = Manager(u"anna", 3);
    auto ben = Manager(u"", 4);
    // This reading and the one after the appends bracket all three records, so each stored date
    // has to fall between the two.
    const DATE before = vrex::LocalNowAsDate();

    // The zero in the middle shows that the bytes are stored by length and not up to a terminator,
    // and 255 that the full byte range survives.
    vrex::Variant bytes = ByteArray({1, 2, 0, 255});
    vrex::Variant none;
    ASSERT_EQ(S_OK, anna->AddLogRecord(Bstr(u"{0A1B}").Get(), VLAT_CHANGE, Bstr(u"short").Get(),
                                       Bstr(u"full text").Get(), *bytes.Get()));
    // The lower-case id has to reach the same log, and the record still reads back with the id
    // {0A1B} under which the log was opened. Null descriptions read back as empty strings, as a
    // null BSTR stands for an empty one.
    ASSERT_EQ(S_OK,
              ben->AddLogRecord(Bstr(u"{0a1b}").Get(), VLAT_DELETE, nullptr, nullptr, *none.Get()));
    ASSERT_EQ(S_OK,
              anna->AddLogRecord(Bstr(u"{0A1B}").Get(), static_cast<tagVorexLog_ActionType>(5),
                                 Bstr(u"x").Get(), Bstr(u"").Get(), *none.Get()));
    const DATE after = vrex::LocalNowAsDate();
    EXPECT_EQ(3, CountOf(log.Get()));

    struct Expected {
        std::u16string user, s, f;
        LONG type;
        VARTYPE vt;
        std::vector<BYTE> data;
    };
    const Expected expected[] = {
        {u"anna", u"short", u"full text", VLAT_CHANGE, VT_ARRAY | VT_UI1, {1, 2, 0, 255}},
        {u"", u"", u"", VLAT_DELETE, VT_EMPTY, {}},
        {u"anna", u"x", u"", 5, VT_EMPTY, {}},
    };
    for (LONG i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto r = Read(log.Get(), i);
        ASSERT_EQ(S_OK, r.hr);
        EXPECT_EQ(expected[i].user, r.user);
        EXPECT_EQ(u"{0A1B}", r.dictUuid);
        EXPECT_EQ(expected[i].s, r.sDescription);
        EXPECT_EQ(expected[i].f, r.fDescription);
        EXPECT_EQ(expected[i].type, r.type);
        EXPECT_EQ(expected[i].vt, r.dataType);
        EXPECT_EQ(expected[i].data, r.data);
        // Stamped at the call, in whole seconds.
        EXPECT_GE(r.date, before);
        EXPECT_LE(r.date, after);
        // A DATE counts days, so multiplying by 86400 gives seconds. For present-day dates the
        // product is in the billions, where a double is off by less than a microsecond or so; the
        // tolerance of 1e-3 absorbs that and still catches a fractional second.
        const double seconds = r.date * 86400.0;
        EXPECT_NEAR(seconds, std::round(seconds), 1e-3);
    }
}

TEST_F(ContentObjectTest, PositionsOutsideTheLogAreRefusedWithoutAnEvent) {
    auto log = Open(u"{0A1B}");
    auto manager = Manager(u"u");
    // These appends come before the sink is connected, so its list starts empty and any event
    // found at the end could only come from a refused call.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, Add(manager.Get(), u"{0A1B}"));
    auto sink = RecordingSink::Make();
    vrex_test::Connection connection(log.Get(), sink.Get());

    // With three records the valid positions are 0 to 2. The list takes both sides of that range,
    // with 3, the count itself, as the first position too far, and both ends of int, where
    // careless arithmetic on the position would overflow. The casts give the elements one type,
    // which the braced list needs.
    for (LONG item : {-1L, 3L, 4L, static_cast<long>(INT_MAX), static_cast<long>(INT_MIN)}) {
        SCOPED_TRACE(item);
        EXPECT_EQ(E_INVALIDARG, Read(log.Get(), static_cast<LONG>(item)).hr);
        EXPECT_EQ(E_INVALIDARG, log->DeleteRecord(static_cast<LONG>(item)));
    }
    EXPECT_EQ(3, CountOf(log.Get()));
    EXPECT_TRUE(sink->Events().empty());
    // The last valid position still reads, so the upper bound is not one too low and the refusals
    // left the log usable.
    EXPECT_EQ(S_OK, Read(log.Get(), 2).hr);
}

TEST_F(ContentObjectTest, NullOutPointersAreRefusedAndNothingIsWritten) {
    auto log = Open(u"{0A1B}");
    auto manager = Manager(u"u");
    ASSERT_EQ(S_OK, Add(manager.Get(), u"{0A1B}"));
    EXPECT_EQ(E_POINTER, log->get_Count(nullptr));

    // Each round makes one of the seven out pointers null and keeps the other six valid. The
    // position is good, so the null pointer alone causes the refusal.
    for (int missing = 0; missing < 7; ++missing) {
        SCOPED_TRACE(missing);
        BSTR user = nullptr, dict = nullptr, s = nullptr, f = nullptr;
        // The -7 here and in the type and the variant is a marker: if it is still there after the
        // call, nothing was written, not even a default. The strings start as null, so for them
        // the check shows that none was handed out, which the caller would have to free.
        DATE date = -7;
        tagVorexLog_ActionType type = static_cast<tagVorexLog_ActionType>(-7);
        VARIANT data;
        VariantInit(&data);
        data.vt = VT_I4;
        data.lVal = -7;
        EXPECT_EQ(E_POINTER, log->ReadLogRecord(
                                 0, missing == 0 ? nullptr : &user, missing == 1 ? nullptr : &dict,
                                 missing == 2 ? nullptr : &date, missing == 3 ? nullptr : &s,
                                 missing == 4 ? nullptr : &f, missing == 5 ? nullptr : &type,
                                 missing == 6 ? nullptr : &data));
        EXPECT_EQ(nullptr, user);
        EXPECT_EQ(nullptr, dict);
        EXPECT_EQ(nullptr, s);
        EXPECT_EQ(nullptr, f);
        EXPECT_EQ(-7, date);
        EXPECT_EQ(-7, type);
        EXPECT_EQ(VT_I4, data.vt);
    }
}

TEST_F(ContentObjectTest, ReportsTheIdAsTheFirstRequestSpelledIt) {
    auto first = Open(u"{0a1b-Cd}");
    // Different letter case and a different second argument still give the same COM object, so
    // neither selects another log. The append below uses a third spelling, and the record read
    // through this pointer still shows the first.
    auto second = Open(u"{0A1B-cD}", 42);
    EXPECT_TRUE(vrex::SameObject(first.Get(), second.Get()));
    auto manager = Manager(u"u");
    ASSERT_EQ(S_OK, Add(manager.Get(), u"{0A1B-CD}"));
    EXPECT_EQ(u"{0a1b-Cd}", Read(second.Get(), 0).dictUuid);
}

TEST_F(ContentObjectTest, EventsCarryTheCountAfterAnAppendAndThePositionDeleted) {
    auto log = Open(u"{0A1B}");
    auto manager = Manager(u"u");
    auto sink = RecordingSink::Make();
    vrex_test::Connection connection(log.Get(), sink.Get());

    ASSERT_EQ(S_OK, Add(manager.Get(), u"{0A1B}", u"r0"));
    EXPECT_EQ(1, CountOf(log.Get()));
    ASSERT_EQ(S_OK, Add(manager.Get(), u"{0A1B}", u"r1"));
    ASSERT_EQ(S_OK, Add(manager.Get(), u"{0A1B}", u"r2"));
    ASSERT_EQ(S_OK, Add(manager.Get(), u"{0A1B}", u"r3"));
    // Positions close up after a delete. Removing 2 from r0 r1 r2 r3 leaves r0 r1 r3, and removing
    // 0 then leaves r1 r3, which the two reads below confirm.
    ASSERT_EQ(S_OK, log->DeleteRecord(2));
    ASSERT_EQ(S_OK, log->DeleteRecord(0));
    EXPECT_EQ(u"r1", Read(log.Get(), 0).sDescription);
    EXPECT_EQ(u"r3", Read(log.Get(), 1).sDescription);
    ASSERT_EQ(S_OK, log->ClearLog());
    EXPECT_EQ(0, CountOf(log.Get()));

    // An add carries the count after it, so the new record is at index - 1; a delete carries the
    // position as it was when the call was made; a clear has no position and carries -1.
    const std::vector<LogEvent> expected = {
        {LogEvent::kAdd, 1},    {LogEvent::kAdd, 2},    {LogEvent::kAdd, 3},    {LogEvent::kAdd, 4},
        {LogEvent::kDelete, 2}, {LogEvent::kDelete, 0}, {LogEvent::kClear, -1},
    };
    EXPECT_EQ(expected, sink->Events());
}

TEST_F(ContentObjectTest, FailedAppendsWriteNothingAndFireNothing) {
    auto log = Open(u"{0A1B}");
    auto manager = Manager(u"u");
    auto sink = RecordingSink::Make();
    vrex_test::Connection connection(log.Get(), sink.Get());

    // Elsewhere the tests pass Data as VT_EMPTY or as a byte array. A number and a string must
    // both be refused, leaving the count at 0, no event and no bytes in the file.
    vrex::Variant number;
    number->vt = VT_I4;
    number->lVal = 3;
    vrex::Variant text;
    text->vt = VT_BSTR;
    text->bstrVal = SysAllocString(u"abc");
    for (const vrex::Variant* data : {&number, &text}) {
        EXPECT_EQ(E_INVALIDARG,
                  manager->AddLogRecord(Bstr(u"{0A1B}").Get(), VLAT_CHANGE, Bstr(u"s").Get(),
                                        Bstr(u"f").Get(), *data->Get()));
    }
    EXPECT_EQ(0, CountOf(log.Get()));
    EXPECT_TRUE(sink->Events().empty());
    EXPECT_EQ(0, vrex_test::FileSize(FileOf(u"{0A1B}")));
}

// Appenders on many threads share the log's flushes; each still fires its own event, with the
// count right after its own record: every count from 1 to the total, once.
TEST_F(ContentObjectTest, ConcurrentAppendsEachFireTheirOwnCount) {
    auto log = Open(u"{0A1C}");
    auto sink = RecordingSink::Make();
    vrex_test::Connection connection(log.Get(), sink.Get());
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            auto manager = Manager(u"u");
            for (int i = 0; i < kEach; ++i) EXPECT_EQ(S_OK, Add(manager.Get(), u"{0A1C}"));
        });
    }
    // The joins come before the events are read, so every append has returned by then. They also
    // keep the locals that the threads captured by reference alive long enough.
    for (std::thread& t : threads) t.join();
    std::vector<LONG> counts;
    for (const LogEvent& e : sink->Events()) {
        EXPECT_EQ(LogEvent::kAdd, e.kind);
        counts.push_back(e.index);
    }
    // Threads may reach the sink in a different order from their appends, so only the set of
    // counts is compared, after sorting. With 8 threads of 25 appends it must be exactly 1 to 200;
    // two appends both reporting 2, say, would leave a duplicate and a gap.
    std::sort(counts.begin(), counts.end());
    std::vector<LONG> expected(kThreads * kEach);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(expected, counts);
    EXPECT_EQ(kThreads * kEach, CountOf(log.Get()));
}

// A destroyed log refuses every append that starts once the destroy has returned, also on the
// threads that were appending meanwhile; an event is fired for each append that held, and only
// for those.
TEST_F(ContentObjectTest, AppendsRacingADestroyAreRefusedOnceItHasReturned) {
    // Held for the whole test, so that the appends after the destroy keep meeting the destroyed
    // log.
    auto log = Open(u"{0A1D}");
    auto sink = RecordingSink::Make();
    vrex_test::Connection connection(log.Get(), sink.Get());
    std::atomic<bool> destroyed{false};
    std::atomic<int> added{0}, late{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            auto manager = Manager(u"u");
            // Each goes on until it has made one append that started after the destroy.
            for (bool after = false; !after;) {
                // The flag has to be read before the append. It is set only after the destroy has
                // returned, so a true value here proves that the append below starts later. Read
                // afterwards, it could also be true for an append that began while the destroy was
                // running, and that one may rightly succeed.
                after = destroyed.load();
                const HRESULT hr = Add(manager.Get(), u"{0A1D}");
                if (hr == S_OK) ++added;
                if (after) {
                    EXPECT_EQ(E_ABORT, hr);
                    ++late;
                } else {
                    // With the flag still false the append may fall before, during or just after
                    // the destroy, so either result is right.
                    EXPECT_TRUE(hr == S_OK || hr == E_ABORT) << hr;
                }
            }
        });
    }
    while (sink->Events().size() < 20) std::this_thread::yield();
    // At least 20 events have been seen, and no thread can leave its loop before the flag is set,
    // so the destroy runs into live appends.
    ASSERT_EQ(S_OK, vrexLog->DestroyDictionaryLog(1, Bstr(u"{0A1D}").Get()));
    destroyed = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(4, late.load());
    int adds = 0, destroys = 0;
    for (const LogEvent& e : sink->Events()) {
        adds += e.kind == LogEvent::kAdd;
        destroys += e.kind == LogEvent::kDestroy;
    }
    // Ties results to events: as many add events as appends that returned S_OK, so a refused
    // append fired nothing and no successful one went unreported.
    EXPECT_EQ(added.load(), adds);
    EXPECT_EQ(1, destroys);
}

TEST_F(ContentObjectTest, EmptiedLogsKeepTheirFile) {
    auto manager = Manager(u"u");
    // Each log is released at the end of its round, so the blocks below open it again from its
    // file.
    for (const char16_t* id : {u"{C1}", u"{C2}"}) {
        auto log = Open(id);
        ASSERT_EQ(S_OK, Add(manager.Get(), id));
        ASSERT_EQ(S_OK, Add(manager.Get(), id));
    }
    {
        auto log = Open(u"{C1}");
        ASSERT_EQ(S_OK, log->ClearLog());
    }
    {
        auto log = Open(u"{C2}");
        // The last record goes first, so position 0 is still valid for the second call.
        ASSERT_EQ(S_OK, log->DeleteRecord(1));
        ASSERT_EQ(S_OK, log->DeleteRecord(0));
    }
    // An empty table shows that both logs are closed, so the checks below see what closing left on
    // disk. The reopened logs must then count 0.
    EXPECT_EQ(0u, vrexlog::OpenLogTable::Instance().Size());
    EXPECT_EQ(0, vrex_test::FileSize(FileOf(u"{C1}")));
    EXPECT_TRUE(vrex_test::PathExists(FileOf(u"{C2}")));
    EXPECT_EQ(0, CountOf(Open(u"{C1}").Get()));
    EXPECT_EQ(0, CountOf(Open(u"{C2}").Get()));
}

// A sink may read, delete and add from inside its event: no lock is held while it runs.
TEST_F(ContentObjectTest, SinkReadsDeletesAndAddsFromInsideItsEvent) {
    auto log = Open(u"{0A1B}");
    auto manager = Manager(u"u");
    // Added before the sink is connected, so the first event the sink sees is for r1 and carries
    // 2.
    ASSERT_EQ(S_OK, Add(manager.Get(), u"{0A1B}", u"r0"));

    auto sink = RecordingSink::Make();
    vrex_test::Connection connection(log.Get(), sink.Get());
    bool reacted = false;
    LONG countSeen = -1;
    std::u16string lastSeen;
    HRESULT deleted = E_FAIL, added = E_FAIL;
    sink->react = [&](const LogEvent& e) {
        // The reaction adds a record itself, which fires another add event into this same
        // function. The flag is set before any nested call, so the reaction runs once and does not
        // recurse without end.
        if (e.kind != LogEvent::kAdd || reacted) return;
        reacted = true;
        countSeen = CountOf(log.Get());
        // The event carries the count 2, so the new record is at position 1. Reading r1 there
        // shows that the change is already visible when the event fires.
        lastSeen = Read(log.Get(), e.index - 1).sDescription;
        deleted = log->DeleteRecord(0);
        added = Add(manager.Get(), u"{0a1b}", u"r2");
    };

    ASSERT_EQ(S_OK, Add(manager.Get(), u"{0A1B}", u"r1"));
    EXPECT_EQ(2, countSeen);
    EXPECT_EQ(u"r1", lastSeen);
    EXPECT_EQ(S_OK, deleted);
    EXPECT_EQ(S_OK, added);
    // The reaction deletes r0, which leaves one record, and then adds r2, which brings the count
    // back to 2; hence the second add also carries 2. The nested events follow the one that caused
    // them because the sink records an event before it reacts.
    const std::vector<LogEvent> expected = {
        {LogEvent::kAdd, 2}, {LogEvent::kDelete, 0}, {LogEvent::kAdd, 2}};
    EXPECT_EQ(expected, sink->Events());
    ASSERT_EQ(2, CountOf(log.Get()));
    EXPECT_EQ(u"r1", Read(log.Get(), 0).sDescription);
    EXPECT_EQ(u"r2", Read(log.Get(), 1).sDescription);
}

// A sink that raises instead of returning stops the firing; the change stands and the
// operation says E_FAIL.
TEST_F(ContentObjectTest, SinkThatThrowsFailsTheChangeThatStands) {
    auto log = Open(u"{0A1B}");
    auto manager = Manager(u"u");
    auto sink = RecordingSink::Make();
    vrex_test::Connection connection(log.Get(), sink.Get());
    sink->react = [](const LogEvent&) { throw std::runtime_error("sink"); };

    EXPECT_EQ(E_FAIL, Add(manager.Get(), u"{0A1B}"));
    // E_FAIL does not mean that the record is missing: the repeated call adds a second one, and
    // the count below is 2. The sink also stays connected after it has thrown, which the four
    // recorded events confirm.
    EXPECT_EQ(E_FAIL, Add(manager.Get(), u"{0A1B}"));
    EXPECT_EQ(2, CountOf(log.Get()));
    EXPECT_EQ(E_FAIL, log->DeleteRecord(0));
    EXPECT_EQ(1, CountOf(log.Get()));
    EXPECT_EQ(E_FAIL, log->ClearLog());
    EXPECT_EQ(0, CountOf(log.Get()));
    EXPECT_EQ(4u, sink->Events().size());
}

TEST_F(ContentObjectTest, EachObjectAnswersItsOwnInterfacesOnly) {
    auto log = Open(u"{0A1B}");
    auto manager = Manager(u"u");
    struct Case {
        const char* name;
        const IID* iid;
        bool root, manager, content;
    };
    // The flags say whether the root, the manager and the content object offer the interface. The
    // connection point is refused by all three, since COM clients obtain it from the container;
    // the events interface belongs to the sinks.
    const Case cases[] = {
        {"IUnknown", &IID_IUnknown, true, true, true},
        {"IDispatch", &IID_IDispatch, true, true, true},
        {"IMarshal", &IID_IMarshal, true, true, true},
        {"IVrexLog", &IID_IVrexLog, true, false, false},
        {"IVrexLogAM", &IID_IVrexLogAM, false, true, false},
        {"IVrexLogContent", &IID_IVrexLogContent, false, false, true},
        {"IConnectionPointContainer", &IID_IConnectionPointContainer, false, false, true},
        {"IConnectionPoint", &IID_IConnectionPoint, false, false, false},
        {"IVrexLogContentEvents", &IID_IVrexLogContentEvents, false, false, false},
        {"IClassFactory", &IID_IClassFactory, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::pair<IUnknown*, bool> objects[] = {
            {vrexLog.Get(), c.root}, {manager.Get(), c.manager}, {log.Get(), c.content}};
        for (auto [object, offered] : objects) {
            vrex::ComPtr<IUnknown> itf;
            EXPECT_EQ(offered ? S_OK : E_NOINTERFACE,
                      object->QueryInterface(*c.iid, itf.PutVoid()));
            EXPECT_EQ(offered, itf != nullptr);
            if (itf) {
                // COM identity: whichever interface is asked for, it must lead back to the same
                // object.
                EXPECT_TRUE(vrex::SameObject(itf.Get(), object));
            }
        }
    }
}

TEST_F(ContentObjectTest, EveryLiveObjectHoldsTheModule) {
    EXPECT_EQ(1, vrexlog::ModuleLockCount());  // the fixture's root object
    auto manager = Manager(u"u");
    EXPECT_EQ(2, vrexlog::ModuleLockCount());
    {
        auto log = Open(u"{0A1B}");
        EXPECT_EQ(3, vrexlog::ModuleLockCount());
        vrex::ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(S_OK, log->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()));
        // Drops the only direct reference to the content object, leaving the container interface
        // as the one thing that holds it.
        log.Reset();
        // The container keeps the content object, and the log, open.
        EXPECT_EQ(3, vrexlog::ModuleLockCount());
        EXPECT_EQ(1u, vrexlog::OpenLogTable::Instance().Size());
    }
    EXPECT_EQ(2, vrexlog::ModuleLockCount());
    EXPECT_EQ(0u, vrexlog::OpenLogTable::Instance().Size());
    // An append on a log nobody holds opens and closes it within the call.
    ASSERT_EQ(S_OK, Add(manager.Get(), u"{0A1B}"));
    EXPECT_EQ(2, vrexlog::ModuleLockCount());
    EXPECT_EQ(0u, vrexlog::OpenLogTable::Instance().Size());
    // The log was opened twice here, once in the block above and once inside the append.
    EXPECT_EQ(2, life.Of(u"{0A1B}").served);
}

// A late-bound client reaches the same code as a compiled one: Count as a property, and
// ReadLogRecord by name with its out arguments given by reference.
TEST_F(ContentObjectTest, LateBoundCallsReachTheSameOperations) {
    auto log = Open(u"{0A1B}");
    auto manager = Manager(u"anna");
    vrex::ComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, log->QueryInterface(IID_IDispatch, dispatch.PutVoid()));
    vrex::ComPtr<IDispatch> managerDispatch;
    ASSERT_EQ(S_OK, manager->QueryInterface(IID_IDispatch, managerDispatch.PutVoid()));

    // AddLogRecord(DictUUID, Type, SDescription, FDescription, Data), arguments in reverse.
    {
        // IDispatch takes arguments last to first, so DictUUID is args[4] and Data is args[0],
        // which stays VT_EMPTY.
        vrex::Variant args[5];
        args[4]->vt = VT_BSTR;
        args[4]->bstrVal = SysAllocString(u"{0a1b}");
        args[3]->vt = VT_I4;
        args[3]->lVal = VLAT_DELETE;
        args[2]->vt = VT_BSTR;
        args[2]->bstrVal = SysAllocString(u"late");
        args[1]->vt = VT_BSTR;
        args[1]->bstrVal = SysAllocString(u"bound");
        VARIANTARG raw[5];
        // A shallow copy into the contiguous array that DISPPARAMS needs. The strings are shared
        // with args, so raw must not be cleared as well.
        for (int i = 0; i < 5; ++i) raw[i] = *args[i].Get();
        DISPPARAMS params{raw, nullptr, 5, 0};
        // Written in lower case, as COUNT below is in upper case, to show that names are matched
        // without regard to case. The text sits in an array because LPOLESTR points to writable
        // characters.
        OLECHAR name[] = u"addlogrecord";
        LPOLESTR names[] = {name};
        DISPID id = 0;
        ASSERT_EQ(S_OK, managerDispatch->GetIDsOfNames(IID_NULL, names, 1, 0x0409, &id));
        EXPECT_EQ(1, id);
        EXPECT_EQ(S_OK, managerDispatch->Invoke(id, IID_NULL, 0x0409, DISPATCH_METHOD, &params,
                                                nullptr, nullptr, nullptr));
    }

    OLECHAR countName[] = u"COUNT";
    LPOLESTR names[] = {countName};
    DISPID countId = 0;
    ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, names, 1, 0x0409, &countId));
    EXPECT_EQ(1, countId);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    vrex::Variant count;
    ASSERT_EQ(S_OK, dispatch->Invoke(countId, IID_NULL, 0x0409, DISPATCH_PROPERTYGET, &none,
                                     count.Get(), nullptr, nullptr));
    EXPECT_EQ(VT_I4, count.Type());
    EXPECT_EQ(1, count->lVal);

    // ReadLogRecord(Item, pUser, pDictUUID, pDate, pSDescription, pFDescription, pType, pData).
    vrex::BStr user, dict, s, f;
    DATE date = 0;
    LONG type = -1;
    VARIANT data;
    VariantInit(&data);
    VARIANTARG args[8];
    for (auto& a : args) VariantInit(&a);
    // Again in reverse: Item is args[7] and pData is args[0]. Each VT_BYREF argument points at a
    // local that the call fills in.
    args[7].vt = VT_I4;
    args[7].lVal = 0;
    args[6].vt = VT_BSTR | VT_BYREF;
    args[6].pbstrVal = user.Put();
    args[5].vt = VT_BSTR | VT_BYREF;
    args[5].pbstrVal = dict.Put();
    args[4].vt = VT_DATE | VT_BYREF;
    args[4].pdate = &date;
    args[3].vt = VT_BSTR | VT_BYREF;
    args[3].pbstrVal = s.Put();
    args[2].vt = VT_BSTR | VT_BYREF;
    args[2].pbstrVal = f.Put();
    args[1].vt = VT_I4 | VT_BYREF;
    args[1].plVal = &type;
    args[0].vt = VT_VARIANT | VT_BYREF;
    args[0].pvarVal = &data;
    DISPPARAMS params{args, nullptr, 8, 0};
    // Called by its number, 2, without looking the name up first.
    EXPECT_EQ(S_OK, dispatch->Invoke(2, IID_NULL, 0x0409, DISPATCH_METHOD, &params, nullptr,
                                     nullptr, nullptr));
    EXPECT_EQ(u"anna", user.View());
    EXPECT_EQ(u"{0A1B}", dict.View());
    EXPECT_EQ(u"late", s.View());
    EXPECT_EQ(u"bound", f.View());
    EXPECT_EQ(VLAT_DELETE, type);
    EXPECT_EQ(VT_EMPTY, data.vt);
    VariantClear(&data);

    // A failure comes back as the exception of the call, its code in scode.
    args[7].lVal = 5;
    // Zeroed so that strings the call leaves unset stay null, which SysFreeString ignores. Those
    // it does set belong to the caller, who frees them below.
    EXCEPINFO info{};
    EXPECT_EQ(DISP_E_EXCEPTION, dispatch->Invoke(2, IID_NULL, 0x0409, DISPATCH_METHOD, &params,
                                                 nullptr, &info, nullptr));
    EXPECT_EQ(E_INVALIDARG, info.scode);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
}

}  // namespace
