// The open-log table (rules in open_log_table.h).
#include "manager/open_log_table.h"

#include <algorithm>
#include <string>

#include "access/content_object.h"
#include "manager/log_location.h"
#include "support/dictionary_key.h"
#include "vrex/codepage.h"
#include "vrex/com_error.h"

namespace vrexlog {

namespace {
// Built while the library is loaded, before any object can exist; its destruction at unload
// forgets what it still lists.
OpenLogTable g_openLogTable;
}  // namespace

OpenLogTable& OpenLogTable::Instance() noexcept {
    return g_openLogTable;
}

OpenLogTable::~OpenLogTable() {
    Forget();
}

void OpenLogTable::Forget() noexcept {
    vrex::ScopedLock lock(lock_);
    // Entries remain only at process end (the module does not unload while objects live);
    // their objects may belong to code that is already gone, so nothing is released.
    for (vrex::ComPtr<ContentObject>& entry : entries_) (void)entry.Detach();
    std::vector<vrex::ComPtr<ContentObject>>().swap(entries_);
    byKey_.clear();
}

size_t OpenLogTable::Size() noexcept {
    vrex::ScopedLock lock(lock_);
    return entries_.size();
}

HRESULT OpenLogTable::FindOrCreate(LONG DirID, BSTR DictUUID, bool create,
                                   vrex::ComPtr<ContentObject>& object) noexcept {
    object.Reset();
    return vrex::Guard([&]() -> HRESULT {
        vrex::ScopedLock lock(lock_);
        // One conversion for the whole search. If it cannot be made the search fails rather than
        // finding nothing: a miss would build a second object for a dictionary that may be open.
        std::string key;
        vrex::Check(DictionaryKey(DictUUID, &key));
        const std::u16string folded = vrex::FoldAnsiNoCase(key);
        if (auto found = byKey_.find(folded); found != byKey_.end()) {
            object = vrex::ComPtr<ContentObject>(found->second);
            return S_OK;
        }
        if (!create) return S_FALSE;

        // An id whose 8-bit form is empty (it starts with a zero) would name the file ".vdl".
        if (key.empty()) return E_INVALIDARG;
        std::string path;
        vrex::Check(GetLogFilePath(key, &path));
        // Room for the entry first, so that nothing can fail once the log is loaded.
        entries_.reserve(entries_.size() + 1);

        // Our reference: released on failure, the object and its teardown go with it.
        vrex::ComPtr<ContentObject> held;
        vrex::Check(ContentObject::Create(held, *this));
        vrex::Check(held->Init(DirID, DictUUID, std::move(key), std::move(path)));
        // Only a hash node that cannot be had fails here, before the table's reference is
        // taken: the table is unchanged and the object goes with ours.
        byKey_.emplace(folded, held.Get());

        entries_.push_back(held);  // the table's reference
        object = std::move(held);
        return S_OK;
    });
}

HRESULT OpenLogTable::Remove(ContentObject* object) noexcept {
    return vrex::Guard([&]() -> HRESULT {
        vrex::ScopedLock lock(lock_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [object](const auto& entry) { return entry.Get() == object; });
        if (it == entries_.end()) return S_FALSE;
        // Still in use: someone found it after its last client decided to let go. Under the lock
        // nobody can obtain a reference except through this table, so 1 stays 1.
        if (object->RefCount() != 1) return S_FALSE;
        const std::u16string folded = vrex::FoldAnsiNoCase(object->KeyText());
        // Taken out of the list before the list changes: the teardown lets go of sinks, which
        // may hold other content objects and so come back here on this thread and erase from
        // entries_; a release inside erase would run that in the middle of the shift.
        vrex::ComPtr<ContentObject> dropped = std::move(*it);
        entries_.erase(it);
        byKey_.erase(folded);
        // Destroyed here, inside the lock: a destroyed log's file is gone before anyone can ask
        // for the dictionary again.
        dropped.Reset();
        return S_OK;
    });
}

ULONG OpenLogTable::ReleaseShared(ContentObject* object) noexcept {
    vrex::ScopedLock lock(lock_);
    // The caller's reference goes only now, with the lock held: until here it kept the object
    // alive, and from here no FindOrCreate can hand it out unseen.
    const ULONG n = object->vrex::ObjectRoot::InternalRelease();
    if (n == 1) (void)Remove(object);
    return n;
}

}  // namespace vrexlog
