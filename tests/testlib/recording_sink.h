// An event sink for the logs, written by hand as a client that knows only the contract header
// would write it: the component calls a sink through its method table, never through Invoke.
// It needs nothing but the contract and the platform, so that the end-to-end client (a program
// of its own, linked with neither the component nor the test support) records events with it as
// the tests do.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "VrexLog.h"
#include "vrex/com_ptr.h"

namespace vrex_test {

// One event as a sink received it.
struct LogEvent {
    enum Kind { kAdd, kDelete, kClear, kDestroy } kind;
    LONG index = -1;  // AddLogRecord and DeleteLogRecord only
    bool operator==(const LogEvent&) const = default;
};

// The name of the event's method: "AddLogRecord", "ClearLog", ...
inline const char* EventName(const LogEvent& e) {
    static const char* const names[] = {"AddLogRecord", "DeleteLogRecord", "ClearLog",
                                        "DestroyLog"};
    return names[e.kind];
}

// "AddLogRecord(2)", "ClearLog": the method, and the index where the event has one.
inline std::string EventText(const LogEvent& e) {
    std::string text = EventName(e);
    if (e.index >= 0) text += "(" + std::to_string(e.index) + ")";
    return text;
}

inline void PrintTo(const LogEvent& e, std::ostream* os) {
    *os << EventText(e);
}

// Records every event in the order it arrives, from any thread; `react`, when set, runs inside
// the event on the firing thread, after the event is recorded. A test that needs a sink which
// answers otherwise derives from it and overrides Answer.
class RecordingSink : public IVrexLogContentEvents {
  public:
    // A new sink of type Sink (RecordingSink or one derived from it), held by the pointer
    // returned.
    template <class Sink = RecordingSink, class... Args>
    static vrex::ComPtr<Sink> Make(Args&&... args) {
        return vrex::ComPtr<Sink>(new Sink(std::forward<Args>(args)...));
    }

    RecordingSink(const RecordingSink&) = delete;
    RecordingSink& operator=(const RecordingSink&) = delete;

    std::function<void(const LogEvent&)> react;

    std::vector<LogEvent> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    void ClearEvents() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    ULONG Refs() const { return refs_.load(); }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IVrexLogContentEvents) {
            *object = static_cast<IVrexLogContentEvents*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    HRESULT AddLogRecord(LONG Index) override { return Heard({LogEvent::kAdd, Index}); }
    HRESULT DeleteLogRecord(LONG Index) override { return Heard({LogEvent::kDelete, Index}); }
    HRESULT ClearLog() override { return Heard({LogEvent::kClear}); }
    HRESULT DestroyLog() override { return Heard({LogEvent::kDestroy}); }

  protected:
    RecordingSink() = default;
    virtual ~RecordingSink() = default;

    // What the sink answers to an event it has recorded.
    virtual HRESULT Answer(const LogEvent& e) {
        if (react) react(e);
        return S_OK;
    }

  private:
    HRESULT Heard(const LogEvent& e) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(e);
        }
        return Answer(e);
    }

    // Starts at none: Make's pointer takes the first.
    std::atomic<ULONG> refs_{0};
    std::mutex mutex_;
    std::vector<LogEvent> events_;
};

}  // namespace vrex_test
