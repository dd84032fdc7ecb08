// Client-side pieces for tests of the component's objects: a sink's connection (the sink is
// support/recording_sink.h), and short ways to make strings and read records.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VrexLog.h"
#include "testlib/recording_sink.h"
#include "vrex/com_ptr.h"
#include "vrex/connpoint.h"
#include "vrex/holders.h"

namespace vrex_test {

// Returned by value, so in a call such as `f(Bstr(x).Get())` the string lasts until the whole call
// expression ends.
inline vrex::BStr Bstr(std::u16string_view text) {
    return vrex::BStr(text);
}

// A sink connected to a log for one scope.
class Connection {
  public:
    // Finds the IID_IVrexLogContentEvents connection point through the source's container and
    // advises the sink on it. A failing step is recorded as a test failure and leaves the cookie
    // at 0, so Disconnect has nothing to undo.
    Connection(IUnknown* source, IUnknown* sink) {
        vrex::ComPtr<IConnectionPointContainer> container;
        EXPECT_EQ(S_OK, source->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()));
        if (!container) return;
        EXPECT_EQ(S_OK, container->FindConnectionPoint(IID_IVrexLogContentEvents, point_.Put()));
        if (point_) {
            EXPECT_EQ(S_OK, point_->Advise(sink, &cookie_));
        }
    }
    // A copy would unadvise the same cookie a second time.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { Disconnect(); }
    // May be called early: clearing the cookie and the pointer makes the destructor's later call
    // do nothing.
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
    // Neither this nor the -1 above is a value a successful read should give, so an unread record
    // does not look like one without data.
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
    // Taken over before the failure check, so both return paths leave `data` to the holder.
    vrex::Variant held = vrex::Variant::Adopt(data);
    if (FAILED(r.hr)) return r;
    r.user = user.View();
    r.dictUuid = dict.View();
    r.sDescription = s.View();
    r.fDescription = f.View();
    r.type = type;
    r.dataType = held.Type();
    // Only byte arrays are unpacked; for other data just the type is reported and `data` stays
    // empty.
    if (held.Type() == (VT_ARRAY | VT_UI1)) {
        SAFEARRAY* a = held->parray;
        vrex::SafeArrayAccess access(a);
        const BYTE* bytes = static_cast<const BYTE*>(access.Data());
        r.data.assign(bytes, bytes + a->rgsabound[0].cElements);
    }
    return r;
}

inline LONG CountOf(IVrexLogContent* log) {
    // Starts at -1 so that a failed call is not mistaken for an empty log.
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
        // The inner block ends the access before the array is handed to `v`, since a locked safe
        // array cannot be destroyed.
        vrex::SafeArrayAccess access(a);
        std::copy(bytes.begin(), bytes.end(), static_cast<BYTE*>(access.Data()));
    }
    v->vt = VT_ARRAY | VT_UI1;
    v->parray = a;
    return v;
}

}  // namespace vrex_test
