// CVrexLogAM: appends records to any dictionary's log on behalf of one user.
//
// Every ActionMan call builds a new, unshared one. It holds no log between calls: each
// AddLogRecord finds or opens the dictionary's content object through the open-log table, appends
// through it and lets go again, so a log that nobody else holds is opened, loaded, appended to and
// closed by every call. DirID and User are written once by Init, before any client can reach the
// object, and only read afterwards, so the object needs no lock of its own.
#pragma once

#include "VrexLog.h"
#include "lifetime/module_state.h"
#include "manager/open_log_table.h"
#include "vrex/dispatch_impl.h"
#include "vrex/free_threaded.h"
#include "vrex/holders.h"

namespace vrexlog {

class CVrexLogAM : public vrex::FreeThreadedObjectRoot<CVrexLogAM>,
                   public vrex::DispatchImpl<IVrexLogAM, &LIBID_VREXLOGLib>,
                   public ModuleCounted {
  public:
    VREX_BEGIN_INTERFACE_MAP(CVrexLogAM)
    VREX_INTERFACE_ENTRY(IVrexLogAM)
    VREX_INTERFACE_ENTRY2(IDispatch, IVrexLogAM)
    VREX_INTERFACE_ENTRY_FREE_THREADED_MARSHALER()
    VREX_END_INTERFACE_MAP()

    explicit CVrexLogAM(OpenLogTable& table = OpenLogTable::Instance()) : table_(table) {}

    // Stores the directory number and a copy of the user name (a null one as empty); nothing
    // else. E_OUTOFMEMORY when the copy cannot be made.
    HRESULT Init(LONG DirID, BSTR User) noexcept;

    // IVrexLogAM
    HRESULT AddLogRecord(BSTR DictUUID, tagVorexLog_ActionType Type, BSTR SDescription,
                         BSTR FDescription, VARIANT Data) override;

  private:
    OpenLogTable& table_;
    LONG dirId_ = 0;
    vrex::BStr user_;
};

}  // namespace vrexlog
