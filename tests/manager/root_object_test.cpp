// The root object: argument tests and out values, shared logs, and destroying logs that are
// held, not held, held by another process, or opened while they are being destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "access/content_object.h"
#include "storage/log_store.h"
#include "testlib/log_fixture.h"

namespace {

using vrex_test::Bstr;
using vrex_test::CountOf;
using vrex_test::LogEvent;
using vrex_test::Read;
using vrex_test::RecordingSink;

class RootObjectTest : public vrex_test::LogTest {};

const std::vector<LogEvent> kDestroyed = {{LogEvent::kDestroy, -1}};

// Arguments are tested in parameter order before anything else; from then on the out value is
// null on every failure.
TEST_F(RootObjectTest, ArgumentsAreTestedInOrderAndTheOutValueNulled) {
    auto* const kUntouched = reinterpret_cast<IVrexLogAM*>(0x10);
    auto* const kUntouchedLog = reinterpret_cast<IVrexLogContent*>(0x10);
    vrex::BStr empty(u"");
    vrex::BStr id(u"{0A1B}");

    IVrexLogAM* manager = kUntouched;
    EXPECT_EQ(E_POINTER, vrexLog->get_ActionMan(nullptr, 1, nullptr));
    EXPECT_EQ(E_POINTER, vrexLog->get_ActionMan(nullptr, 1, &manager));
    EXPECT_EQ(kUntouched, manager);
    EXPECT_EQ(E_POINTER, vrexLog->get_ActionMan(empty.Get(), 1, nullptr));
    EXPECT_EQ(S_OK, vrexLog->get_ActionMan(empty.Get(), 1, &manager));
    ASSERT_NE(nullptr, manager);
    manager->Release();

    IVrexLogContent* log = kUntouchedLog;
    EXPECT_EQ(E_POINTER, vrexLog->get_DictionaryLog(1, nullptr, nullptr));
    EXPECT_EQ(E_POINTER, vrexLog->get_DictionaryLog(1, nullptr, &log));
    EXPECT_EQ(kUntouchedLog, log);
    EXPECT_EQ(E_POINTER, vrexLog->get_DictionaryLog(1, id.Get(), nullptr));
    EXPECT_EQ(E_INVALIDARG, vrexLog->get_DictionaryLog(1, empty.Get(), &log));
    EXPECT_EQ(nullptr, log);
    log = kUntouchedLog;
    EXPECT_EQ(E_INVALIDARG, vrexLog->get_DictionaryLog(1, Bstr(u"a:b").Get(), &log));
    EXPECT_EQ(nullptr, log);

    EXPECT_EQ(E_POINTER, vrexLog->DestroyDictionaryLog(1, nullptr));
    EXPECT_EQ(0u, vrexlog::OpenLogTable::Instance().Size());
    EXPECT_FALSE(vrex_test::PathExists(FileOf(u"{0A1B}")));
}

TEST_F(RootObjectTest, EveryActionManIsANewObjectThatTouchesNoFile) {
    auto a = Manager(u"anna", 3);
    auto b = Manager(u"anna", 3);
    EXPECT_FALSE(vrex::SameObject(a.Get(), b.Get()));
    EXPECT_FALSE(vrex_test::PathExists(root.Folder()));
}

TEST_F(RootObjectTest, OneObjectPerDictionaryWhateverTheCaseOrDirID) {
    auto first = Open(u"{0A1B}", 1);
    struct Case {
        std::u16string id;
        LONG dirId;
        bool same;
    };
    const Case cases[] = {
        {u"{0A1B}", 1, true}, {u"{0a1b}", 1, true},  {u"{0A1B}", -5, true},
        {u"{0a1B}", 9, true}, {u"{0A1C}", 1, false}, {u"0A1B", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vrex::WideToUtf8(c.id));
        auto other = Open(c.id, c.dirId);
        EXPECT_EQ(c.same, vrex::SameObject(first.Get(), other.Get()));
    }
    EXPECT_EQ(1, life.Of(u"{0A1B}").served);
}

TEST_F(RootObjectTest, DestroyingALogNobodyHoldsDeletesItsFileAtOnce) {
    {
        auto manager = Manager(u"u");
        ASSERT_EQ(S_OK, Add(manager.Get(), u"{0A1B}"));
    }
    ASSERT_TRUE(vrex_test::PathExists(FileOf(u"{0A1B}")));
    auto sink = RecordingSink::Make();

    EXPECT_EQ(S_OK, vrexLog->DestroyDictionaryLog(7, Bstr(u"{0a1b}").Get()));
    EXPECT_FALSE(vrex_test::PathExists(FileOf(u"{0A1B}")));
    EXPECT_EQ(0u, vrexlog::OpenLogTable::Instance().Size());

    struct Case {
        std::u16string id;
        HRESULT expected;
    };
    const Case cases[] = {
        {u"{0A1B}", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        // No log can be open under an empty id: the file ".vdl" is looked for, and is missing.
        {u"", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {u"a/b", E_INVALIDARG},
        {u"a\\b", E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vrex::WideToUtf8(c.id));
        EXPECT_EQ(c.expected, vrexLog->DestroyDictionaryLog(1, Bstr(c.id).Get()));
    }
}

TEST_F(RootObjectTest, DestroyingAHeldLogTellsItsClientsAndDeletesTheFileAtTheLastRelease) {
    auto manager = Manager(u"u");
    auto first = Open(u"{0A1B}", 1);
    auto second = Open(u"{0a1b}", 2);
    ASSERT_EQ(S_OK, Add(manager.Get(), u"{0A1B}"));
    auto sink = RecordingSink::Make();
    vrex_test::Connection connection(first.Get(), sink.Get());

    EXPECT_EQ(S_OK, vrexLog->DestroyDictionaryLog(99, Bstr(u"{0A1B}").Get()));
    EXPECT_EQ(kDestroyed, sink->Events());
    sink->ClearEvents();

    // Every use of the destroyed log is refused, and fires nothing.
    LONG count = -3;
    EXPECT_EQ(E_ABORT, first->get_Count(&count));
    EXPECT_EQ(-3, count);
    EXPECT_EQ(E_ABORT, Read(first.Get(), 0).hr);
    EXPECT_EQ(E_ABORT, first->DeleteRecord(0));
    EXPECT_EQ(E_ABORT, first->ClearLog());
    EXPECT_EQ(E_ABORT, Add(manager.Get(), u"{0A1B}"));
    EXPECT_EQ(E_ABORT, first->get_Count(nullptr));
    EXPECT_TRUE(sink->Events().empty());

    // Requests reach the same, destroyed object while it is held.
    {
        auto again = Open(u"{0A1B}");
        EXPECT_TRUE(vrex::SameObject(first.Get(), again.Get()));
        EXPECT_EQ(E_ABORT, again->get_Count(&count));
    }
    // Destroying it again tells its clients again.
    EXPECT_EQ(S_OK, vrexLog->DestroyDictionaryLog(1, Bstr(u"{0A1B}").Get()));
    EXPECT_EQ(kDestroyed, sink->Events());

    connection.Disconnect();
    second.Reset();
    EXPECT_TRUE(vrex_test::PathExists(FileOf(u"{0A1B}")));
    first.Reset();
    EXPECT_FALSE(vrex_test::PathExists(FileOf(u"{0A1B}")));
    EXPECT_EQ(0u, vrexlog::OpenLogTable::Instance().Size());

    // The next request starts a new, empty log.
    ASSERT_EQ(S_OK, Add(manager.Get(), u"{0A1B}", u"new"));
    auto fresh = Open(u"{0A1B}");
    ASSERT_EQ(1, CountOf(fresh.Get()));
    EXPECT_EQ(u"new", Read(fresh.Get(), 0).sDescription);
    // The destroyed object, the append's own, and this one.
    EXPECT_EQ(3, life.Of(u"{0A1B}").served);
}

// The file a destroyed log takes with it is the one its store opened: by the last release the
// registry may name another root, whose log of the same dictionary was never destroyed.
TEST_F(RootObjectTest, TheLastReleaseDeletesTheFileItOpenedNotOneUnderTheRootNamedSince) {
    vrex_test::TempDir other;
    const std::string otherFile = other.File("VrexLog/{0A1B}.vdl");
    vrex_test::LogRoot::SetRoot(other.Path());
    ASSERT_EQ(S_OK, Add(Manager(u"b").Get(), u"{0A1B}", u"under the other root"));
    const std::string otherBytes = vrex_test::ReadFileBytes(otherFile);
    ASSERT_FALSE(otherBytes.empty());
    vrex_test::LogRoot::SetRoot(root.Root());

    auto log = Open(u"{0A1B}");
    ASSERT_TRUE(vrex_test::PathExists(FileOf(u"{0A1B}")));
    EXPECT_EQ(S_OK, vrexLog->DestroyDictionaryLog(1, Bstr(u"{0A1B}").Get()));
    vrex_test::LogRoot::SetRoot(other.Path());
    log.Reset();

    EXPECT_FALSE(vrex_test::PathExists(FileOf(u"{0A1B}")));
    EXPECT_EQ(otherBytes, vrex_test::ReadFileBytes(otherFile));
    auto otherLog = Open(u"{0A1B}");
    ASSERT_EQ(1, CountOf(otherLog.Get()));
    EXPECT_EQ(u"under the other root", Read(otherLog.Get(), 0).sDescription);
    otherLog.Reset();
    vrex_test::LogRoot::SetRoot(root.Root());
}

// A sink may hold the log itself and let it go from inside DestroyLog.
TEST_F(RootObjectTest, AClientThatLetsGoInsideDestroyLogEndsTheLog) {
    auto log = Open(u"{0A1B}");
    auto sink = RecordingSink::Make();
    auto connection = std::make_unique<vrex_test::Connection>(log.Get(), sink.Get());
    sink->react = [&](const LogEvent& e) {
        if (e.kind == LogEvent::kDestroy) log.Reset();
    };
    // The connection holds the content object too (the sink list is its own).
    EXPECT_EQ(S_OK, vrexLog->DestroyDictionaryLog(1, Bstr(u"{0A1B}").Get()));
    EXPECT_EQ(nullptr, log);
    EXPECT_TRUE(vrex_test::PathExists(FileOf(u"{0A1B}")));
    connection.reset();
    EXPECT_FALSE(vrex_test::PathExists(FileOf(u"{0A1B}")));
}

VREX_TEST_CHILD(hold_log) {
    vrexlog::CLogStore store;
    if (FAILED(store.Open(args.at(0).c_str()))) return 1;
    vrex_test::ChildSay("holding");
    vrex_test::ChildReadLine();
    return 0;
}

TEST_F(RootObjectTest, DestroyingALogAnotherProcessHoldsLeavesTheFile) {
    {
        auto manager = Manager(u"u");
        ASSERT_EQ(S_OK, Add(manager.Get(), u"{0A1B}"));
    }
    vrex_test::ChildProcess child("hold_log", {FileOf(u"{0A1B}")});
    ASSERT_EQ("holding", child.ReadLine());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION),
              vrexLog->DestroyDictionaryLog(1, Bstr(u"{0A1B}").Get()));
    EXPECT_TRUE(vrex_test::PathExists(FileOf(u"{0A1B}")));
    child.WriteLine("done");
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(S_OK, vrexLog->DestroyDictionaryLog(1, Bstr(u"{0A1B}").Get()));
}

// The test that a log is not open and the deletion of its file happen under one table lock: an
// opening on another thread either comes first (and the destroy marks its object) or after (and
// loads a new log); it never fails on a file being deleted, and never holds a log whose file is
// gone.
TEST_F(RootObjectTest, OpeningsRacingADestroyNeverHoldADeletedFile) {
    constexpr int kRounds = 2000;
    std::atomic<bool> stop{false};
    std::atomic<int> badDestroy{0};
    std::atomic<int> round{0};
    std::thread destroyer([&] {
        vrex::ComPtr<IVrexLog> other;
        if (FAILED(vrex::ComObject<vrexlog::CVrexLog>::CreateAndQuery(IID_IVrexLog,
                                                                      other.PutVoid()))) {
            ++badDestroy;
            return;
        }
        vrex::BStr id(u"{0A1B}");
        while (!stop.load()) {
            const HRESULT hr = other->DestroyDictionaryLog(1, id.Get());
            if (hr != S_OK && hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) ++badDestroy;
            // One destroy per round of the other thread, started as that round starts, so that
            // neither thread starves the other of the table lock.
            const int seen = round.load();
            while (!stop.load() && round.load() == seen) std::this_thread::yield();
        }
    });
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        void Join() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
        ~Joiner() { Join(); }
    } joiner{stop, destroyer};

    auto manager = Manager(u"u");
    for (int i = 0; i < kRounds; ++i, ++round) {
        SCOPED_TRACE(i);
        // Each append opens and closes the log, the other thread's destroy deletes it between;
        // a destroy may also mark the log while the append holds it.
        const HRESULT added = Add(manager.Get(), u"{0A1B}");
        ASSERT_TRUE(added == S_OK || added == E_ABORT) << std::hex << added;
        if (i % 16 == 0) {
            vrex::ComPtr<IVrexLogContent> log;
            ASSERT_EQ(S_OK, vrexLog->get_DictionaryLog(1, Bstr(u"{0A1B}").Get(), log.Put()));
            ASSERT_TRUE(vrex_test::PathExists(FileOf(u"{0A1B}")));
        }
    }
    joiner.Join();
    EXPECT_EQ(0, badDestroy.load());
    for (const auto& [id, counts] : life.All()) EXPECT_EQ(1, counts.mostLive);
}

}  // namespace
