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
    vrex::ScopedLock lock(*this);
    // Entries remain only at process end (the module does not unload while objects live);
    // their objects may belong to code that is already gone, so nothing is released.
    std::vector<ContentObject*>().swap(entries_);
    std::unordered_map<std::u16string, ContentObject*>().swap(byKey_);
}

size_t OpenLogTable::Size() noexcept {
    vrex::ScopedLock lock(*this);
    return entries_.size();
}

HRESULT OpenLogTable::FindOrCreate(LONG DirID, BSTR DictUUID, bool create,
                                   vrex::ComPtr<ContentObject>& object) noexcept {
    object.Reset();
    return vrex::Guard([&]() -> HRESULT {
        vrex::ScopedLock lock(*this);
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

        ContentObject* built = nullptr;
        vrex::Check(ContentObject::CreateInstance(&built, *this));
        // Our reference: released on failure, the object and its teardown go with it.
        auto held = vrex::ComPtr<ContentObject>(built);
        vrex::Check(held->Init(DirID, DictUUID, std::move(key), std::move(path)));
        // Only a hash node that cannot be had fails here, before the table's reference is
        // taken: the table is unchanged and the object goes with ours.
        byKey_.emplace(folded, held.Get());

        held->AddRef();  // the table's reference
        entries_.push_back(held.Get());
        object = std::move(held);
        return S_OK;
    });
}

HRESULT OpenLogTable::Remove(ContentObject* object) noexcept {
    return vrex::Guard([&]() -> HRESULT {
        vrex::ScopedLock lock(*this);
        auto it = std::find(entries_.begin(), entries_.end(), object);
        if (it == entries_.end()) return S_FALSE;
        // Still in use: someone found it after its last client decided to let go. Under the lock
        // nobody can obtain a reference except through this table, so 1 stays 1.
        if (object->RefCount() != 1) return S_FALSE;
        const std::u16string folded = vrex::FoldAnsiNoCase(object->KeyText());
        entries_.erase(it);
        byKey_.erase(folded);
        // Destroyed here, inside the lock: a destroyed log's file is gone before anyone can ask
        // for the dictionary again.
        object->Release();
        return S_OK;
    });
}

ULONG OpenLogTable::ReleaseShared(ContentObject* object) noexcept {
    vrex::ScopedLock lock(*this);
    // The caller's reference goes only now, with the lock held: until here it kept the object
    // alive, and from here no FindOrCreate can hand it out unseen.
    const ULONG n = object->vrex::ObjectRoot::InternalRelease();
    if (n == 1) (void)Remove(object);
    return n;
}

}  // namespace vrexlog
