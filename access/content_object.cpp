// The content object (rules in content_object.h).
#include "access/content_object.h"

#include <cassert>
#include <new>
#include <utility>

#include "support/dictionary_key.h"
#include "support/file_helpers.h"
#include "vrex/clock.h"
#include "vrex/codepage.h"
#include "vrex/com_error.h"

namespace vrexlog {

namespace {
std::atomic<CVrexLogContent::LifeObserver*> g_lifeObserver{nullptr};
}  // namespace

CVrexLogContent::CVrexLogContent(ContentOwner& owner)
    : ContentEvents(static_cast<vrex::ObjectRoot&>(*this)), owner_(owner) {}

void CVrexLogContent::SetLifeObserver(LifeObserver* observer) noexcept {
    g_lifeObserver.store(observer, std::memory_order_release);
}

void CVrexLogContent::CheckLive() const {
    if (destroyed_.load(std::memory_order_acquire)) vrex::Throw(E_ABORT);
}

// --- for the open-log table -----------------------------------------------------------------

HRESULT CVrexLogContent::Init(LONG /*DirID*/, BSTR DictUUID, std::string key,
                              std::string path) noexcept {
    if (!DictUUID || SysStringLen(DictUUID) < 1) return E_INVALIDARG;
    // An id whose 8-bit form is empty (it starts with a zero) would name the file ".vdl".
    if (key.empty()) return E_INVALIDARG;
    return vrex::Guard([&]() -> HRESULT {
        vrex::ScopedLock lock(ObjectLock());
        vrex::BStr spelled = vrex::BStr::Copy(DictUUID);
        vrex::Check(store_.Open(path.c_str()));
        destroyed_.store(false, std::memory_order_release);
        dictUuid_ = std::move(spelled);
        keyText_ = std::move(key);
        path_ = std::move(path);
        if (LifeObserver* observer = g_lifeObserver.load(std::memory_order_acquire))
            observer->Serving(this, dictUuid_.View());
        return S_OK;
    });
}

// The key is written by Init before the table lists the object and never changes afterwards,
// and the table lock that lists it also publishes it, so the match needs no object lock: a
// lookup is not held up by a log that is busy in a long operation.
bool CVrexLogContent::MatchesKey(LONG /*DirID*/, std::string_view ansiKey) const noexcept {
    try {
        return !keyText_.empty() && vrex::CompareAnsiNoCase(keyText_, ansiKey) == 0;
    } catch (...) {
        return false;
    }
}

bool CVrexLogContent::MatchesKey(LONG DirID, BSTR DictUUID) const noexcept {
    std::string key;
    return SUCCEEDED(DictionaryKey(DictUUID, &key)) && MatchesKey(DirID, key);
}

// --- the client operations --------------------------------------------------------------------

HRESULT CVrexLogContent::get_Count(LONG* pVal) {
    return vrex::Guard([&] {
        CheckLive();
        return store_.GetCount(pVal);
    });
}

HRESULT CVrexLogContent::ReadLogRecord(LONG Item, BSTR* pUser, BSTR* pDictUUID, DATE* pDate,
                                       BSTR* pSDescription, BSTR* pFDescription,
                                       tagVorexLog_ActionType* pType, VARIANT* pData) {
    return vrex::Guard([&]() -> HRESULT {
        CheckLive();
        if (!pUser || !pDictUUID || !pDate || !pSDescription || !pFDescription || !pType || !pData)
            return E_POINTER;
        // Read into holders of our own, so that the caller's out values are written only when
        // the whole read, the copy of the id included, has succeeded.
        vrex::BStr user, sDescription, fDescription;
        DATE date = 0;
        LONG type = 0;
        vrex::Variant data;
        const HRESULT hr = vrex::Check(store_.ReadRecord(
            Item, user.Put(), &date, sDescription.Put(), fDescription.Put(), &type, data.Get()));
        vrex::BStr dictUuid = vrex::BStr::Copy(dictUuid_.Get());

        *pUser = user.Detach();
        *pDictUUID = dictUuid.Detach();
        *pDate = date;
        *pSDescription = sDescription.Detach();
        *pFDescription = fDescription.Detach();
        *pType = static_cast<tagVorexLog_ActionType>(type);
        // Overwritten, not cleared: an out value holds nothing of the caller's.
        data.Detach(pData);
        return hr;
    });
}

HRESULT CVrexLogContent::DeleteRecord(LONG Item) {
    const HRESULT hr = vrex::Guard([&] {
        CheckLive();
        return vrex::Check(store_.DeleteRecord(Item));
    });
    if (FAILED(hr)) return hr;
    // A sink that raised an exception stopped the loop; the change stands.
    if (FAILED(FireDeleteLogRecord(Item))) return E_FAIL;
    return hr;
}

HRESULT CVrexLogContent::ClearLog() {
    const HRESULT hr = vrex::Guard([&] {
        CheckLive();
        return vrex::Check(store_.Clear());
    });
    if (FAILED(hr)) return hr;
    if (FAILED(FireClearLog())) return E_FAIL;
    return hr;
}

// --- for the action manager and the root object -----------------------------------------------

HRESULT CVrexLogContent::AddRecord(BSTR User, BSTR SDescription, BSTR FDescription,
                                   tagVorexLog_ActionType Type, const VARIANT& Data) noexcept {
    LONG count = 0;
    const HRESULT hr = vrex::Guard([&] {
        CheckLive();
        // The store hands back this record's own position plus one, whatever other appenders
        // or deletes its queue ran meanwhile.
        return vrex::Check(store_.AddRecord(User, vrex::LocalNowAsDate(), SDescription,
                                            FDescription, Type, Data, &count));
    });
    if (FAILED(hr)) return hr;
    if (FAILED(FireAddLogRecord(count))) return E_FAIL;
    return hr;
}

HRESULT CVrexLogContent::Destroy() noexcept {
    try {
        vrex::ScopedLock lock(ObjectLock());
        destroyed_.store(true, std::memory_order_release);
        // Changes already queued in the store are refused too; one being written finishes.
        store_.RefuseChanges(E_ABORT);
    } catch (...) {
        // Only a lock that cannot be taken gets here; nothing was marked, nothing is told.
        return S_OK;
    }
    (void)FireDestroyLog();
    return S_OK;
}

// --- release and teardown ---------------------------------------------------------------------

ULONG CVrexLogContent::ReleasePolicy() noexcept {
    // The last releases take the table lock, which comes before this one.
    assert(!ObjectLock().HeldByThisThread() && "a content object released under its own lock");
    ULONG left = 0;
    if (InternalReleaseUnless(2, left)) return left;
    // Two left: ours and, if listed, the table's. The table decides, under its lock.
    return owner_.ReleaseShared(static_cast<ContentObject*>(this));
}

void CVrexLogContent::FinalRelease() noexcept {
    Teardown();
}

void CVrexLogContent::Teardown() noexcept {
    try {
        ReleaseMarshaler();
        store_.Close();
        // The path the store was opened on, not one built anew: the registry may name another
        // folder by now, and that folder's log of this dictionary was never destroyed.
        if (destroyed_.load(std::memory_order_acquire) && !path_.empty())
            (void)DeleteFileExclusive(path_.c_str());
    } catch (...) {
    }
    if (!keyText_.empty())
        if (LifeObserver* observer = g_lifeObserver.load(std::memory_order_acquire))
            observer->Retired(this, dictUuid_.View());
}

}  // namespace vrexlog
