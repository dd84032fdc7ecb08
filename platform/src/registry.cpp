// The registry's ANSI entry points: handles, name conversion and the platform's status codes.
//
// An open handle remembers the path of its key, not the key itself: every call takes the hive as
// the file holds it now (parsed again only when the file changed) and finds the key again, so a key
// deleted by anyone while a handle is open gives ERROR_KEY_DELETED on that handle. Handles live in
// a table, so a closed or made-up handle is refused with ERROR_INVALID_HANDLE instead of being
// followed.
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "exception_status.h"
#include "registry_store.h"
#include "vrex/codepage.h"

struct VrexRegistryKey {
    vrex::reg::Root root;
    std::vector<std::string> path;  // UTF-8, as the opener spelled it
    REGSAM access;
};

namespace vrex::reg {
namespace {

constexpr std::size_t kMaxDepth = 512;

// What a handle stands for, copied out of the table so that a concurrent close cannot pull it
// away mid-call.
struct KeyRef {
    Root root = Root::LocalMachine;
    std::vector<std::string> path;
    REGSAM access = 0;
    bool predefined = false;  // a root key, which always exists
};

class HandleTable {
  public:
    HKEY Add(Root root, std::vector<std::string> path, REGSAM access) {
        auto* key = new VrexRegistryKey{root, std::move(path), access};
        std::lock_guard<std::mutex> guard(mutex_);
        try {
            keys_.insert(key);
        } catch (...) {
            delete key;
            throw;
        }
        return key;
    }
    bool Find(HKEY key, KeyRef* ref) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (keys_.count(key) == 0) return false;
        ref->root = key->root;
        ref->path = key->path;
        ref->access = key->access;
        ref->predefined = false;
        return true;
    }
    bool Remove(HKEY key) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (keys_.erase(key) == 0) return false;
        }
        delete key;
        return true;
    }

  private:
    std::mutex mutex_;
    std::unordered_set<HKEY> keys_;
};

HandleTable& Handles() {
    static auto* table = new HandleTable;  // outlives every static destructor that might close
    return *table;
}

REGSAM EffectiveAccess(REGSAM access) {
    return (access & MAXIMUM_ALLOWED) ? KEY_ALL_ACCESS : access;
}

DWORD Resolve(HKEY key, KeyRef* ref) {
    ref->predefined = true;
    ref->access = KEY_ALL_ACCESS;
    ref->path.clear();
    if (key == HKEY_LOCAL_MACHINE) {
        ref->root = Root::LocalMachine;
    } else if (key == HKEY_CLASSES_ROOT) {
        ref->root = Root::LocalMachine;
        ref->path = {"SOFTWARE", "Classes"};
    } else if (key == HKEY_CURRENT_USER) {
        ref->root = Root::CurrentUser;
    } else if (key == HKEY_USERS) {
        ref->root = Root::Users;
    } else if (!key || !Handles().Find(key, ref)) {
        return ERROR_INVALID_HANDLE;
    }
    return ERROR_SUCCESS;
}

// The handle's key, refused unless the handle grants `needed`.
DWORD ResolveFor(HKEY key, REGSAM needed, KeyRef* ref) {
    DWORD status = Resolve(key, ref);
    if (status != ERROR_SUCCESS) return status;
    return (ref->access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

bool HasControlCharacter(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20) return true;
    }
    return false;
}

std::string AnsiToUtf8(std::string_view ansi) {
    return WideToUtf8(AnsiToWide(ansi));
}

std::string Utf8ToAnsi(std::string_view utf8) {
    return WideToAnsi(Utf8ToWide(utf8));
}

// A value's name as the hive holds it; null names the default value.
std::string ValueName(LPCSTR name) {
    return AnsiToUtf8(name ? name : "");
}

bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// A subkey path: '\'-separated ANSI names. Empty parts (a doubled or trailing '\') are skipped;
// a leading '\' is refused, as the platform does.
DWORD SplitSubkey(LPCSTR subKey, std::vector<std::string>* parts) {
    parts->clear();
    if (!subKey || !*subKey) return ERROR_SUCCESS;
    if (*subKey == '\\') return ERROR_BAD_PATHNAME;
    std::string_view rest(subKey);
    while (!rest.empty()) {
        std::size_t at = rest.find('\\');
        std::string_view part = rest.substr(0, at);
        if (!part.empty()) parts->push_back(AnsiToUtf8(part));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    return ERROR_SUCCESS;
}

// The handle's key and a subkey path below it.
DWORD ResolveSubkey(HKEY key, REGSAM needed, LPCSTR subKey, KeyRef* ref,
                    std::vector<std::string>* parts) {
    DWORD status = ResolveFor(key, needed, ref);
    if (status != ERROR_SUCCESS) return status;
    return SplitSubkey(subKey, parts);
}

// Keys a call may create below the handle's key: no control characters, not too deep.
DWORD CheckNewSubkeys(const KeyRef& ref, const std::vector<std::string>& parts) {
    for (const std::string& part : parts) {
        if (HasControlCharacter(part)) return ERROR_INVALID_PARAMETER;
    }
    return ref.path.size() + parts.size() > kMaxDepth ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

std::vector<std::string> Join(const std::vector<std::string>& a,
                              const std::vector<std::string>& b) {
    std::vector<std::string> joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    return joined;
}

const Key& EmptyKey() {
    static const Key empty;
    return empty;
}

// The handle's key in a freshly read hive. A root that the file does not mention (such as
// HKEY_CLASSES_ROOT in an empty hive) reads as an empty key.
DWORD FindKey(const Hive& hive, const KeyRef& ref, const Key** key) {
    *key = hive.Find(ref.root, ref.path);
    if (*key) return ERROR_SUCCESS;
    if (ref.predefined) {
        *key = &EmptyKey();
        return ERROR_SUCCESS;
    }
    return ERROR_KEY_DELETED;
}

// The handle's key for a change; the stored form of a root is made on demand.
DWORD FindKeyForChange(Hive& hive, const KeyRef& ref, Key** key) {
    *key = hive.Find(ref.root, ref.path);
    if (*key) return ERROR_SUCCESS;
    if (!ref.predefined) return ERROR_KEY_DELETED;
    Key* at = &hive.RootKey(ref.root);
    for (const std::string& part : ref.path) at = &at->SubkeyOrCreate(part);
    *key = at;
    return ERROR_SUCCESS;
}

DWORD ReadKey(const KeyRef& ref, HiveSnapshot* hive, const Key** key) {
    DWORD status = LoadHive(hive);
    if (status != ERROR_SUCCESS) return status;
    return FindKey(**hive, ref, key);
}

// The handle's key in a freshly read hive, refused unless the handle grants `needed`.
DWORD ReadHandleKey(HKEY handle, REGSAM needed, HiveSnapshot* hive, const Key** key) {
    KeyRef ref;
    DWORD status = ResolveFor(handle, needed, &ref);
    if (status != ERROR_SUCCESS) return status;
    return ReadKey(ref, hive, key);
}

// The key `parts` below the handle's key in a freshly read hive; null when it does not exist.
DWORD ReadSubkey(const KeyRef& ref, const std::vector<std::string>& parts, HiveSnapshot* hive,
                 const Key** key) {
    DWORD status = ReadKey(ref, hive, key);
    if (status != ERROR_SUCCESS) return status;
    for (const std::string& part : parts) {
        *key = (*key)->FindSubkey(part);
        if (!*key) break;
    }
    return ERROR_SUCCESS;
}

// A new handle to the key `parts` below the handle's key.
HKEY AddHandle(const KeyRef& ref, const std::vector<std::string>& parts, REGSAM access) {
    return Handles().Add(ref.root, Join(ref.path, parts), EffectiveAccess(access));
}

// Sets a value of the key `parts` below the handle's key, creating the keys that are missing.
DWORD StoreValue(const KeyRef& ref, const std::vector<std::string>& parts, const std::string& name,
                 DWORD type, const std::string& bytes) {
    return UpdateHive([&](Hive& hive, bool* changed) -> DWORD {
        Key* at = nullptr;
        DWORD status = FindKeyForChange(hive, ref, &at);
        if (status != ERROR_SUCCESS) return status;
        for (const std::string& part : parts) at = &at->SubkeyOrCreate(part);
        at->SetValue(name, type, bytes);
        *changed = true;
        return ERROR_SUCCESS;
    });
}

// The value's bytes as an ANSI caller sees them.
std::string ExternalData(const Value& value) {
    return IsStringType(value.type) ? Utf8ToAnsi(value.data) : value.data;
}

// Copies `bytes` out by the rules of the query functions: a null buffer asks for the size, a
// short one gets ERROR_MORE_DATA and the size needed.
DWORD CopyOut(const std::string& bytes, BYTE* data, DWORD* dataSize) {
    if (bytes.size() > 0xFFFFFFFFu) return ERROR_NOT_ENOUGH_MEMORY;
    auto size = static_cast<DWORD>(bytes.size());
    if (!data) {
        if (dataSize) *dataSize = size;
        return ERROR_SUCCESS;
    }
    if (*dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(data, bytes.data(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
}

// Copies a name out with its terminator; `*size` counts characters.
DWORD CopyName(const std::string& name, LPSTR buffer, DWORD* size) {
    if (name.size() + 1 > *size) return ERROR_MORE_DATA;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Creates the keys of `parts` that are missing below the handle's key (another writer may have
// made some since they were looked for); *created tells whether any was.
DWORD CreateSubkeys(const KeyRef& ref, const std::vector<std::string>& parts, bool* created) {
    return UpdateHive([&](Hive& hive, bool* changed) -> DWORD {
        Key* at = nullptr;
        DWORD status = FindKeyForChange(hive, ref, &at);
        if (status != ERROR_SUCCESS) return status;
        for (const std::string& part : parts) {
            Key* next = at->FindSubkey(part);
            if (!next) {
                next = &at->SubkeyOrCreate(part);
                *created = true;
            }
            at = next;
        }
        *changed = *created;
        return ERROR_SUCCESS;
    });
}

template <class Body>
LSTATUS Guarded(Body&& body) noexcept {
    try {
        return static_cast<LSTATUS>(body());
    } catch (...) {
        return static_cast<LSTATUS>(vrex::internal::StatusOfCurrentException());
    }
}

}  // namespace
}  // namespace vrex::reg

using namespace vrex::reg;

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM access, PHKEY result) noexcept {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return Guarded([&]() -> DWORD {
        KeyRef ref;
        std::vector<std::string> parts;
        DWORD status = ResolveSubkey(key, 0, subKey, &ref, &parts);
        if (status != ERROR_SUCCESS) return status;
        HiveSnapshot hive;
        const Key* found = nullptr;
        status = ReadSubkey(ref, parts, &hive, &found);
        if (status != ERROR_SUCCESS) return status;
        if (!found) return ERROR_FILE_NOT_FOUND;
        *result = AddHandle(ref, parts, access);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR, DWORD, REGSAM access, void*,
                        PHKEY result, DWORD* disposition) noexcept {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (reserved != 0) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        KeyRef ref;
        std::vector<std::string> parts;
        DWORD status = ResolveSubkey(key, 0, subKey, &ref, &parts);
        if (status != ERROR_SUCCESS) return status;
        status = CheckNewSubkeys(ref, parts);
        if (status != ERROR_SUCCESS) return status;

        // An existing key is only opened: no write, so a read-only hive does not stand in the way.
        HiveSnapshot hive;
        const Key* found = nullptr;
        status = ReadSubkey(ref, parts, &hive, &found);
        if (status != ERROR_SUCCESS) return status;
        bool created = false;
        if (!found) {
            if (!(ref.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
            status = CreateSubkeys(ref, parts, &created);
            if (status != ERROR_SUCCESS) return status;
        }
        *result = AddHandle(ref, parts, access);
        if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegCloseKey(HKEY key) noexcept {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER ||
        key == HKEY_USERS) {
        return ERROR_SUCCESS;
    }
    return Guarded([&] { return Handles().Remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE; });
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* dataSize) noexcept {
    if (reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        HiveSnapshot hive;
        const Key* found = nullptr;
        DWORD status = ReadHandleKey(key, KEY_QUERY_VALUE, &hive, &found);
        if (status != ERROR_SUCCESS) return status;
        const Value* value = found->FindValue(ValueName(valueName));
        if (!value) return ERROR_FILE_NOT_FOUND;
        if (type) *type = value->type;
        return CopyOut(ExternalData(*value), data, dataSize);
    });
}

LSTATUS RegQueryValueA(HKEY key, LPCSTR subKey, LPSTR data, LONG* dataSize) noexcept {
    if (data && !dataSize) return ERROR_INVALID_PARAMETER;
    if (dataSize && *dataSize < 0) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        KeyRef ref;
        std::vector<std::string> parts;
        DWORD status = ResolveSubkey(key, 0, subKey, &ref, &parts);
        if (status != ERROR_SUCCESS) return status;
        if (parts.empty() && !(ref.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
        HiveSnapshot hive;
        const Key* found = nullptr;
        status = ReadSubkey(ref, parts, &hive, &found);
        if (status != ERROR_SUCCESS) return status;
        if (!found) return ERROR_FILE_NOT_FOUND;
        // This call always hands out a terminated text, also for data stored without one.
        std::string text;
        if (const Value* value = found->FindValue("")) text = ExternalData(*value);
        if (text.empty() || text.back() != '\0') text.push_back('\0');
        if (text.size() > 0x7FFFFFFF) return ERROR_NOT_ENOUGH_MEMORY;
        DWORD size = dataSize ? static_cast<DWORD>(*dataSize) : 0;
        status = CopyOut(text, reinterpret_cast<BYTE*>(data), &size);
        if (dataSize) *dataSize = static_cast<LONG>(size);
        return status;
    });
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data,
                       DWORD dataSize) noexcept {
    if (!data && dataSize != 0) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        KeyRef ref;
        DWORD status = ResolveFor(key, KEY_SET_VALUE, &ref);
        if (status != ERROR_SUCCESS) return status;
        std::string name = ValueName(valueName);
        if (HasControlCharacter(name)) return ERROR_INVALID_PARAMETER;
        std::string bytes(reinterpret_cast<const char*>(data), data ? dataSize : 0);
        if (IsStringType(type)) bytes = AnsiToUtf8(bytes);
        return StoreValue(ref, {}, name, type, bytes);
    });
}

LSTATUS RegSetValueA(HKEY key, LPCSTR subKey, DWORD type, LPCSTR data, DWORD) noexcept {
    if (type != REG_SZ || !data) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        KeyRef ref;
        std::vector<std::string> parts;
        DWORD status = ResolveSubkey(key, KEY_SET_VALUE, subKey, &ref, &parts);
        if (status != ERROR_SUCCESS) return status;
        status = CheckNewSubkeys(ref, parts);
        if (status != ERROR_SUCCESS) return status;
        std::string text = AnsiToUtf8(data);
        text.push_back('\0');
        return StoreValue(ref, parts, "", REG_SZ, text);
    });
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) noexcept {
    return Guarded([&]() -> DWORD {
        KeyRef ref;
        DWORD status = ResolveFor(key, KEY_SET_VALUE, &ref);
        if (status != ERROR_SUCCESS) return status;
        std::string name = ValueName(valueName);
        return UpdateHive([&](Hive& hive, bool* changed) -> DWORD {
            Key* at = hive.Find(ref.root, ref.path);
            if (!at) return ref.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
            if (!at->RemoveValue(name)) return ERROR_FILE_NOT_FOUND;
            *changed = true;
            return ERROR_SUCCESS;
        });
    });
}

namespace {

// Removes the key at `target` (a path under `root`); with `wholeTree` false a key that has
// subkeys is refused as the platform refuses it.
DWORD RemoveKey(const KeyRef& ref, const std::vector<std::string>& target, bool wholeTree) {
    return UpdateHive([&](Hive& hive, bool* changed) -> DWORD {
        std::vector<std::string> parentPath(target.begin(), target.end() - 1);
        Key* parent = hive.Find(ref.root, parentPath);
        Key* victim = parent ? parent->FindSubkey(target.back()) : nullptr;
        if (!victim) {
            bool ownKeyGone = !ref.predefined && !hive.Find(ref.root, ref.path);
            return ownKeyGone ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
        }
        if (!wholeTree && !victim->subkeys.empty()) return ERROR_ACCESS_DENIED;
        parent->RemoveSubkey(target.back());
        *changed = true;
        return ERROR_SUCCESS;
    });
}

}  // namespace

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) noexcept {
    if (!subKey) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        KeyRef ref;
        std::vector<std::string> parts;
        DWORD status = ResolveSubkey(key, 0, subKey, &ref, &parts);
        if (status != ERROR_SUCCESS) return status;
        // An empty subkey names the handle's own key; a root key is never deleted.
        if (parts.empty() && ref.predefined) return ERROR_ACCESS_DENIED;
        std::vector<std::string> target = Join(ref.path, parts);
        if (target.empty()) return ERROR_ACCESS_DENIED;
        return RemoveKey(ref, target, false);
    });
}

LSTATUS RegDeleteTreeA(HKEY key, LPCSTR subKey) noexcept {
    return Guarded([&]() -> DWORD {
        KeyRef ref;
        std::vector<std::string> parts;
        DWORD status = ResolveSubkey(key, 0, subKey, &ref, &parts);
        if (status != ERROR_SUCCESS) return status;
        if (!parts.empty()) return RemoveKey(ref, Join(ref.path, parts), true);
        // No subkey: the key stays, everything in it goes.
        return UpdateHive([&](Hive& hive, bool* changed) -> DWORD {
            Key* at = hive.Find(ref.root, ref.path);
            if (!at) return ref.predefined ? ERROR_SUCCESS : ERROR_KEY_DELETED;
            *changed = !at->subkeys.empty() || !at->values.empty();
            at->Clear();
            return ERROR_SUCCESS;
        });
    });
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, DWORD* nameSize, DWORD* reserved,
                      LPSTR keyClass, DWORD* classSize, PFILETIME lastWriteTime) noexcept {
    if (!name || !nameSize || reserved) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        HiveSnapshot hive;
        const Key* found = nullptr;
        DWORD status = ReadHandleKey(key, KEY_ENUMERATE_SUB_KEYS, &hive, &found);
        if (status != ERROR_SUCCESS) return status;
        if (index >= found->subkeys.size()) return ERROR_NO_MORE_ITEMS;
        status = CopyName(Utf8ToAnsi(found->subkeys[index]->name), name, nameSize);
        if (status != ERROR_SUCCESS) return status;
        // Keys here have no class and no recorded write time.
        if (keyClass && classSize && *classSize > 0) keyClass[0] = '\0';
        if (classSize) *classSize = 0;
        if (lastWriteTime) *lastWriteTime = FILETIME{0, 0};
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, DWORD* valueNameSize, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* dataSize) noexcept {
    if (!valueName || !valueNameSize || reserved || (data && !dataSize)) {
        return ERROR_INVALID_PARAMETER;
    }
    return Guarded([&]() -> DWORD {
        HiveSnapshot hive;
        const Key* found = nullptr;
        DWORD status = ReadHandleKey(key, KEY_QUERY_VALUE, &hive, &found);
        if (status != ERROR_SUCCESS) return status;
        if (index >= found->values.size()) return ERROR_NO_MORE_ITEMS;
        const Value& value = found->values[index];
        status = CopyName(Utf8ToAnsi(value.name), valueName, valueNameSize);
        if (status != ERROR_SUCCESS) return status;
        if (type) *type = value.type;
        return CopyOut(ExternalData(value), data, dataSize);
    });
}

namespace vrex {

std::vector<std::string> RegSubkeyNames(HKEY root, const std::string& path) {
    std::vector<std::string> names;
    RegKey key;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, key.Put()) != ERROR_SUCCESS) return names;
    std::string name(256, '\0');
    for (DWORD i = 0;;) {
        DWORD size = static_cast<DWORD>(name.size());
        const LSTATUS status =
            RegEnumKeyExA(key.Get(), i, name.data(), &size, nullptr, nullptr, nullptr, nullptr);
        // A name longer than the buffer would otherwise end the list early, as if the key had
        // no more subkeys.
        if (status == ERROR_MORE_DATA && name.size() < (std::size_t{1} << 24)) {
            name.resize(name.size() * 2);
            continue;
        }
        if (status != ERROR_SUCCESS) return names;
        names.emplace_back(name.data(), size);
        ++i;
    }
}

}  // namespace vrex
