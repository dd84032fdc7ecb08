// Client-side pieces for tests of the component's objects: a recording event sink, its
// connection, and short ways to make strings and root objects.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "VrexLog.h"
#include "vrex/com_ptr.h"
#include "vrex/connpoint.h"
#include "vrex/holders.h"
#include "vrex/object.h"

namespace vrex_test {

inline vrex::BStr Bstr(std::u16string_view text) {
    return vrex::BStr(text);
}

// One event as a sink received it.
struct LogEvent {
    enum Kind { kAdd, kDelete, kClear, kDestroy } kind;
    LONG index = -1;  // AddLogRecord and DeleteLogRecord only
    bool operator==(const LogEvent&) const = default;
};

inline void PrintTo(const LogEvent& e, std::ostream* os) {
    static const char* const names[] = {"Add", "Delete", "Clear", "Destroy"};
    *os << names[e.kind] << "(" << e.index << ")";
}

// Records every event; `react`, when set, runs inside the event on the firing thread.
class CRecordingSink : public vrex::ObjectRoot, public IVrexLogContentEvents {
  public:
    VREX_BEGIN_INTERFACE_MAP(CRecordingSink)
    VREX_INTERFACE_ENTRY(IVrexLogContentEvents)
    VREX_INTERFACE_ENTRY2(IDispatch, IVrexLogContentEvents)
    VREX_END_INTERFACE_MAP()

    static vrex::ComPtr<vrex::ComObject<CRecordingSink>> Make() {
        vrex::ComPtr<vrex::ComObject<CRecordingSink>> sink;
        EXPECT_EQ(S_OK, vrex::ComObject<CRecordingSink>::Create(sink));
        return sink;
    }

    std::function<void(const LogEvent&)> react;

    std::vector<LogEvent> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    void ClearEvents() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT AddLogRecord(LONG Index) override { return Got({LogEvent::kAdd, Index}); }
    HRESULT DeleteLogRecord(LONG Index) override { return Got({LogEvent::kDelete, Index}); }
    HRESULT ClearLog() override { return Got({LogEvent::kClear}); }
    HRESULT DestroyLog() override { return Got({LogEvent::kDestroy}); }

  private:
    HRESULT Got(const LogEvent& e) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(e);
        }
        if (react) react(e);
        return S_OK;
    }
    std::mutex mutex_;
    std::vector<LogEvent> events_;
};

// A sink connected to a log for one scope.
class Connection {
  public:
    Connection(IUnknown* source, IUnknown* sink) {
        vrex::ComPtr<IConnectionPointContainer> container;
        EXPECT_EQ(S_OK, source->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()));
        if (!container) return;
        EXPECT_EQ(S_OK, container->FindConnectionPoint(IID_IVrexLogContentEvents, point_.Put()));
        if (point_) {
            EXPECT_EQ(S_OK, point_->Advise(sink, &cookie_));
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { Disconnect(); }
    void Disconnect() {
        if (point_ && cookie_) {
            EXPECT_EQ(S_OK, point_->Unadvise(cookie_));
        }
        cookie_ = 0;
        point_.Reset();
    }

  private:
    vrex::ComPtr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
};

// A record as ReadLogRecord gives it, the strings in UTF-16.
struct ReadRecord {
    HRESULT hr = E_FAIL;
    std::u16string user, dictUuid, sDescription, fDescription;
    DATE date = 0;
    LONG type = -1;
    VARTYPE dataType = 0xFFFF;
    std::vector<BYTE> data;
};

inline ReadRecord Read(IVrexLogContent* log, LONG item) {
    ReadRecord r;
    vrex::BStr user, dict, s, f;
    tagVorexLog_ActionType type = VLAT_CHANGE;
    VARIANT data;
    VariantInit(&data);
    r.hr =
        log->ReadLogRecord(item, user.Put(), dict.Put(), &r.date, s.Put(), f.Put(), &type, &data);
    vrex::Variant held = vrex::Variant::Adopt(data);
    if (FAILED(r.hr)) return r;
    r.user = user.View();
    r.dictUuid = dict.View();
    r.sDescription = s.View();
    r.fDescription = f.View();
    r.type = type;
    r.dataType = held.Type();
    if (held.Type() == (VT_ARRAY | VT_UI1)) {
        SAFEARRAY* a = held->parray;
        vrex::SafeArrayAccess access(a);
        const BYTE* bytes = static_cast<const BYTE*>(access.Data());
        r.data.assign(bytes, bytes + a->rgsabound[0].cElements);
    }
    return r;
}

inline LONG CountOf(IVrexLogContent* log) {
    LONG n = -1;
    EXPECT_EQ(S_OK, log->get_Count(&n));
    return n;
}

// A byte-array value (VT_ARRAY | VT_UI1) holding `bytes`.
inline vrex::Variant ByteArray(const std::vector<BYTE>& bytes) {
    vrex::Variant v;
    SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    EXPECT_NE(nullptr, a);
    if (!a) return v;
    {
        vrex::SafeArrayAccess access(a);
        std::copy(bytes.begin(), bytes.end(), static_cast<BYTE*>(access.Data()));
    }
    v->vt = VT_ARRAY | VT_UI1;
    v->parray = a;
    return v;
}

}  // namespace vrex_test
