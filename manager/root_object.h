// CVrexLog: the object behind the creatable class VrexLog, a door to the other objects.
//
// It holds no state of its own: every root object is as good as another, since all shared state
// lives in the open-log table and the content objects. Its operations test their arguments in
// parameter order first of all, then null their out value, where it stays on every failure.
#pragma once

#include "VrexLog.h"
#include "lifetime/module_state.h"
#include "manager/open_log_table.h"
#include "vrex/dispatch_impl.h"
#include "vrex/free_threaded.h"

namespace vrexlog {

class CVrexLog : public vrex::FreeThreadedObjectRoot<CVrexLog>,
                 public vrex::DispatchImpl<IVrexLog, &LIBID_VREXLOGLib>,
                 public ModuleCounted {
  public:
    VREX_BEGIN_INTERFACE_MAP(CVrexLog)
    VREX_INTERFACE_ENTRY(IVrexLog)
    VREX_INTERFACE_ENTRY2(IDispatch, IVrexLog)
    VREX_INTERFACE_ENTRY_FREE_THREADED_MARSHALER()
    VREX_END_INTERFACE_MAP()

    explicit CVrexLog(OpenLogTable& table = OpenLogTable::Instance()) : table_(table) {}

    // IVrexLog
    // A new, unshared action manager for User (may be empty, not null) and DirID.
    HRESULT get_ActionMan(BSTR User, LONG DirID, IVrexLogAM** pVal) override;
    // The dictionary's shared content object, opened and loaded on the first request.
    HRESULT get_DictionaryLog(LONG DirID, BSTR DictUUID, IVrexLogContent** pVal) override;
    // An open log is marked destroyed (its clients are told; the file goes with the last of
    // them); the file of a log that is not open is deleted at once, before anyone can open it.
    HRESULT DestroyDictionaryLog(LONG DirID, BSTR DictUUID) override;

  private:
    OpenLogTable& table_;
};

}  // namespace vrexlog
