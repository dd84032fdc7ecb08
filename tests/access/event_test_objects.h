// A small event source standing in for the content object, and the shared recording sink made
// to suit these tests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/content_events.h"
#include "testlib/recording_sink.h"
#include "vrex/com_error.h"
#include "vrex/free_threaded.h"

namespace event_test {

// The source's own interface: changes that fire events, the way the content object's do.
struct ITestSource : IUnknown {
    static constexpr IID kIid = {0x3e1f4a60, 0x2b7c, 0x4d11, {0x90, 1, 2, 3, 4, 5, 6, 7}};
    virtual HRESULT Add() = 0;              // AddLogRecord(count after the append)
    virtual HRESULT Delete(LONG item) = 0;  // DeleteLogRecord(item)
    virtual HRESULT Clear() = 0;            // ClearLog
    virtual HRESULT Destroy() = 0;          // DestroyLog; always S_OK
    virtual LONG Count() = 0;
};

inline std::atomic<int> g_liveSources{0};

class CTestSource : public vrex::FreeThreadedObjectRoot<CTestSource>,
                    public ITestSource,
                    public vrexlog::ContentEvents {
  public:
    VREX_BEGIN_INTERFACE_MAP(CTestSource)
    VREX_INTERFACE_ENTRY(ITestSource)
    VREX_INTERFACE_ENTRY(IConnectionPointContainer)
    VREX_INTERFACE_ENTRY_FREE_THREADED_MARSHALER()
    VREX_END_INTERFACE_MAP()

    explicit CTestSource(size_t maxConnections = kMaxConnections)
        : ContentEvents(*this, maxConnections) {}
    static void ObjectCreated() { ++g_liveSources; }
    static void ObjectDestroyed() { --g_liveSources; }

    HRESULT Add() override {
        return vrex::Guard([&] {
            vrex::ScopedLock lock(*this);
            LONG n = ++count_;
            lock.Unlock();
            vrex::Check(FireAddLogRecord(n));
        });
    }
    HRESULT Delete(LONG item) override {
        return vrex::Guard([&] {
            vrex::ScopedLock lock(*this);
            if (item < 0 || item >= count_) return E_INVALIDARG;
            --count_;
            lock.Unlock();
            return vrex::Check(FireDeleteLogRecord(item));
        });
    }
    HRESULT Clear() override {
        return vrex::Guard([&] {
            vrex::ScopedLock lock(*this);
            count_ = 0;
            lock.Unlock();
            vrex::Check(FireClearLog());
        });
    }
    HRESULT Destroy() override {
        vrex::ScopedLock lock(*this);
        destroyed_ = true;
        lock.Unlock();
        (void)FireDestroyLog();
        return S_OK;
    }
    LONG Count() override {
        vrex::ScopedLock lock(*this);
        return count_;
    }
    // Whether another thread could take the object lock right now (a re-entrant lock always
    // admits its own holder, so the question is asked from a second thread).
    bool LockIsFree() {
        bool free = false;
        std::thread([&] {
            free = critSec_.TryLock();
            if (free) critSec_.Unlock();
        }).join();
        return free;
    }

  private:
    LONG count_ = 0;
    bool destroyed_ = false;
};

inline vrex::ComPtr<ITestSource> MakeSource(size_t maxConnections = CTestSource::kMaxConnections) {
    vrex::ComPtr<ITestSource> source;
    vrex::Check(vrex::ComObject<CTestSource>::CreateAndQuery(ITestSource::kIid, source.PutVoid(),
                                                             maxConnections));
    return source;
}

inline vrex::ComPtr<IConnectionPoint> PointOf(ITestSource* source) {
    vrex::ComPtr<IConnectionPointContainer> container;
    vrex::Check(source->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()));
    vrex::ComPtr<IConnectionPoint> point;
    vrex::Check(container->FindConnectionPoint(IID_IVrexLogContentEvents, point.Put()));
    return point;
}

// What the sinks heard, in order, as "name:Event(index)".
class EventLog {
  public:
    void Add(std::string entry) {
        std::lock_guard<std::mutex> lock(m_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(m_);
        return std::exchange(entries_, {});
    }

  private:
    std::mutex m_;
    std::vector<std::string> entries_;
};

inline std::atomic<int> g_liveSinks{0};

// The shared recording sink, named, writing to a log that several sinks share, answering each
// event with `onEvent`, and able to refuse IVrexLogContentEvents while it still answers IUnknown.
class TestSink final : public vrex_test::RecordingSink {
  public:
    using Hook = std::function<HRESULT(TestSink& self, const std::string& event, LONG index)>;

    TestSink(std::string name, EventLog* log) : name_(std::move(name)), log_(log) { ++g_liveSinks; }

    Hook onEvent;
    // What QueryInterface answers for IVrexLogContentEvents.
    HRESULT answerForEvents = S_OK;
    DWORD cookie = 0;

    const std::string& Name() const { return name_; }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object && riid == IID_IVrexLogContentEvents && FAILED(answerForEvents)) {
            *object = nullptr;
            return answerForEvents;
        }
        return RecordingSink::QueryInterface(riid, object);
    }

  private:
    ~TestSink() override { --g_liveSinks; }

    HRESULT Answer(const vrex_test::LogEvent& e) override {
        if (log_) log_->Add(name_ + ":" + vrex_test::EventText(e));
        return onEvent ? onEvent(*this, vrex_test::EventName(e), e.index) : S_OK;
    }

    std::string name_;
    EventLog* log_;
};

inline vrex::ComPtr<TestSink> MakeSink(std::string name, EventLog* log) {
    return vrex_test::RecordingSink::Make<TestSink>(std::move(name), log);
}

}  // namespace event_test
