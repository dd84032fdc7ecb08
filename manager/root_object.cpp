// The root object (rules in root_object.h).
#include "manager/root_object.h"

#include <string>

#include "access/content_object.h"
#include "manager/action_manager.h"
#include "manager/log_location.h"
#include "support/file_helpers.h"
#include "vrex/com_error.h"

namespace vrexlog {

HRESULT CVrexLog::get_ActionMan(BSTR User, LONG DirID, IVrexLogAM** pVal) {
    if (!User) return E_POINTER;
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    return vrex::Guard([&] {
        vrex::ComPtr<vrex::ComObject<CVrexLogAM>> manager;
        vrex::Check(vrex::ComObject<CVrexLogAM>::Create(manager, table_));
        vrex::Check(manager->Init(DirID, User));
        return manager->QueryInterface(IID_IVrexLogAM, reinterpret_cast<void**>(pVal));
    });
}

HRESULT CVrexLog::get_DictionaryLog(LONG DirID, BSTR DictUUID, IVrexLogContent** pVal) {
    if (!DictUUID) return E_POINTER;
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    vrex::ComPtr<ContentObject> log;  // given back after the caller's reference is taken
    return vrex::Guard([&] {
        vrex::Check(table_.FindOrCreate(DirID, DictUUID, true, log));
        return log->QueryInterface(IID_IVrexLogContent, reinterpret_cast<void**>(pVal));
    });
}

HRESULT CVrexLog::DestroyDictionaryLog(LONG DirID, BSTR DictUUID) {
    if (!DictUUID) return E_POINTER;
    vrex::ComPtr<ContentObject> log;  // given back with no lock held
    return vrex::Guard([&]() -> HRESULT {
        // Held from the lookup through the deletion of a log that is not open, so no opening of
        // the dictionary can fall between them and end up holding a file deleted under it.
        vrex::ScopedLock lock(table_);
        const HRESULT found = table_.FindOrCreate(DirID, DictUUID, false, log);
        if (log) {
            // Destroy tells the log's clients, who may call back into the component.
            lock.Unlock();
            return log->Destroy();
        }
        // A failed lookup (no memory for the id's 8-bit form) cannot tell that the log is not
        // open, so it must not go on to delete the file.
        if (FAILED(found)) return found;
        std::string path;
        const HRESULT located = GetLogFilePath(DictUUID, &path);
        if (located == E_INVALIDARG) return located;
        vrex::Check(located);
        return DeleteFileExclusiveStatus(path.c_str());
    });
}

}  // namespace vrexlog
