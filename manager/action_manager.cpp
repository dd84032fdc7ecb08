// The action manager (rules in action_manager.h).
#include "manager/action_manager.h"

#include "access/content_object.h"
#include "vrex/com_error.h"

namespace vrexlog {

HRESULT CVrexLogAM::Init(LONG DirID, BSTR User) noexcept {
    return vrex::Guard([&] {
        user_ = User ? vrex::BStr::Copy(User) : vrex::BStr(u"");
        dirId_ = DirID;
    });
}

HRESULT CVrexLogAM::AddLogRecord(BSTR DictUUID, tagVorexLog_ActionType Type, BSTR SDescription,
                                 BSTR FDescription, VARIANT Data) {
    // Declared first, so that the log is let go of last, on every way out.
    vrex::ComPtr<ContentObject> log;
    return vrex::Guard([&] {
        vrex::Check(table_.FindOrCreate(dirId_, DictUUID, true, log));
        // Private copies: the caller's value and strings may change under a sink that runs
        // before AddRecord returns.
        const vrex::Variant data = vrex::Variant::CopyOf(Data);
        const vrex::BStr fDescription =
            FDescription ? vrex::BStr::Copy(FDescription) : vrex::BStr(u"");
        const vrex::BStr sDescription =
            SDescription ? vrex::BStr::Copy(SDescription) : vrex::BStr(u"");
        return log->AddRecord(user_.Get(), sDescription.Get(), fDescription.Get(), Type,
                              *data.Get());
    });
}

}  // namespace vrexlog
