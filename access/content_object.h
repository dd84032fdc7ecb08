// CVrexLogContent: the one live view of one dictionary's change log in the process.
//
// The open-log table builds at most one per dictionary and hands the same object to every client
// that asks for it; the object owns the dictionary's store, and with it the open log file, from
// Init to its teardown. Clients count, read, delete and clear through IVrexLogContent; action
// managers append through AddRecord; every successful change is told to the connected sinks.
//
// Locks. The object lock guards the sink list and Init; the store orders the record operations
// itself (its queue and its lock, log_store.h), so appenders to one log wait for each other's
// flushes only in the store's queue, never on this object. Destroyed is an atomic flag, tested
// at the start of each operation; Destroy also makes the store refuse every change queued after
// it, so no append lands once Destroy has returned. No lock of the component is held while an
// event is fired, so a sink may call back into the component. Order: the table's lock, then
// this object's, then the store's; nothing here takes the table lock or releases a content
// object while holding the object lock.
//
// Release. The count is shared by all interfaces (the connection point's too). A release that
// would leave two references goes through the owner (ContentOwner::ReleaseShared), which drops
// its entry when only its own reference is left; the destruction that follows runs Teardown.
//
// Destroy marks the log destroyed: from then on every operation answers E_ABORT, and the file is
// deleted by Teardown, when the last client lets go. A log that was only emptied keeps its file.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "VrexLog.h"
#include "access/content_events.h"
#include "access/content_owner.h"
#include "lifetime/module_state.h"
#include "storage/log_store.h"
#include "vrex/dispatch_impl.h"
#include "vrex/free_threaded.h"
#include "vrex/holders.h"

namespace vrexlog {

class CVrexLogContent : public vrex::FreeThreadedObjectRoot<CVrexLogContent>,
                        public vrex::DispatchImpl<IVrexLogContent, &LIBID_VREXLOGLib>,
                        public ContentEvents,
                        public ModuleCounted {
  public:
    VREX_BEGIN_INTERFACE_MAP(CVrexLogContent)
    VREX_INTERFACE_ENTRY(IVrexLogContent)
    VREX_INTERFACE_ENTRY2(IDispatch, IVrexLogContent)
    VREX_INTERFACE_ENTRY_FREE_THREADED_MARSHALER()
    VREX_INTERFACE_ENTRY(IConnectionPointContainer)
    VREX_END_INTERFACE_MAP()

    // `owner` lists the object and decides its last releases.
    explicit CVrexLogContent(ContentOwner& owner);
    CVrexLogContent(const CVrexLogContent&) = delete;
    CVrexLogContent& operator=(const CVrexLogContent&) = delete;

    // IVrexLogContent
    HRESULT get_Count(LONG* pVal) override;
    HRESULT ReadLogRecord(LONG Item, BSTR* pUser, BSTR* pDictUUID, DATE* pDate, BSTR* pSDescription,
                          BSTR* pFDescription, tagVorexLog_ActionType* pType,
                          VARIANT* pData) override;
    HRESULT DeleteRecord(LONG Item) override;
    HRESULT ClearLog() override;

    // For the owner, once, before the object is listed: the id as the creating request spelled
    // it, its 8-bit form (DictionaryKey) and the log file to open. E_INVALIDARG for a null or empty
    // id or an empty key; the store's code when the log does not load. DirID is not used.
    HRESULT Init(LONG DirID, BSTR DictUUID, std::string key, std::string path) noexcept;
    // True when this object serves the id, compared as 8-bit text without regard to case.
    // DirID is not used.
    bool MatchesKey(LONG DirID, BSTR DictUUID) const noexcept;
    bool MatchesKey(LONG DirID, std::string_view ansiKey) const noexcept;
    // The id's 8-bit form as Init was given it; written once, before the table lists the object.
    std::string_view KeyText() const noexcept { return keyText_; }
    // For the action manager: appends a record stamped with the current local time (whole
    // seconds) and fires AddLogRecord with the count right after its own record.
    HRESULT AddRecord(BSTR User, BSTR SDescription, BSTR FDescription, tagVorexLog_ActionType Type,
                      const VARIANT& Data) noexcept;
    // For DestroyDictionaryLog: marks the log destroyed and fires DestroyLog. Always S_OK.
    HRESULT Destroy() noexcept;

    // The release hook (ComObject<T>::Release calls it): see the file comment. Never called with
    // the object lock held (a debug build asserts it).
    ULONG ReleasePolicy() noexcept;
    // Runs Teardown; called once when the count reaches 0.
    void FinalRelease() noexcept;

    // Told when an object starts serving a dictionary (after Init) and when it stops (at the
    // end of Teardown). Tests count live objects per dictionary with it; none is set otherwise.
    struct LifeObserver {
        virtual void Serving(const CVrexLogContent* object, std::u16string_view DictUUID) = 0;
        virtual void Retired(const CVrexLogContent* object, std::u16string_view DictUUID) = 0;

      protected:
        ~LifeObserver() = default;
    };
    static void SetLifeObserver(LifeObserver* observer) noexcept;

  protected:
    ~CVrexLogContent() = default;

  private:
    // Closes the store and, for a destroyed log, deletes its file. Never fails. Runs at a count
    // of 0, when nobody else can reach the object, so it takes no lock.
    void Teardown() noexcept VREX_NO_THREAD_SAFETY_ANALYSIS;
    // E_ABORT when destroyed.
    void CheckLive() const;

    ContentOwner& owner_;
    std::atomic<bool> destroyed_{false};
    // Written once by Init, before the table lists the object, and only read afterwards: the
    // id as the creating request spelled it, its 8-bit form, and the file the store opened.
    vrex::BStr dictUuid_;
    std::string keyText_;
    std::string path_;
    // Orders its own operations (its queue and its lock), so it is used without the object lock.
    CLogStore store_;
};

}  // namespace vrexlog
