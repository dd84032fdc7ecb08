// Applying a parsed registration script through the registry functions.
#include <utility>

#include "registrar_script.h"
#include "registry_store.h"
#include "vrex/codepage.h"

namespace vrex::registrar {
namespace {

constexpr REGSAM kAccess = KEY_READ | KEY_WRITE;

bool IsGone(LONG status) {
    return status == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ||
           status == static_cast<LONG>(ERROR_PATH_NOT_FOUND);
}

// Deletes `name` below `parent` with everything below it; a missing key is fine.
LONG DeleteTree(HKEY parent, const std::string& name) {
    LONG status = RegDeleteTreeA(parent, name.c_str());
    return IsGone(status) ? 0 : status;
}

// Register mode works on the parsed hive and leaves the writing to UpdateHive: a script of
// thousands of keys replaces the hive once, and a run that fails writes nothing at all.
class Writer {
  public:
    explicit Writer(reg::Hive& hive) : hive_(hive) {}

    DWORD Register(const Script& script) {
        for (const Root& root : script.roots) {
            std::size_t depth = 0;
            reg::Key& key = RootKey(root.key, &depth);
            for (const Node& node : root.children) {
                if (DWORD status = RegisterNode(key, depth, node); status != 0) return status;
            }
        }
        return 0;
    }
    bool Changed() const { return changed_; }

  private:
    // HKEY_CLASSES_ROOT is stored as HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
    reg::Key& RootKey(HKEY key, std::size_t* depth) {
        if (key == HKEY_CURRENT_USER) return hive_.RootKey(reg::Root::CurrentUser);
        if (key == HKEY_USERS) return hive_.RootKey(reg::Root::Users);
        reg::Key& machine = hive_.RootKey(reg::Root::LocalMachine);
        if (key != HKEY_CLASSES_ROOT) return machine;
        *depth = 2;
        return CreateKey(CreateKey(machine, "SOFTWARE"), "Classes");
    }

    reg::Key& CreateKey(reg::Key& parent, const std::string& name) {
        if (reg::Key* found = parent.FindSubkey(name)) return *found;
        changed_ = true;
        return parent.SubkeyOrCreate(name);
    }

    // As RegSetValueExA stores it: names and text in UTF-8.
    DWORD SetValue(reg::Key& key, const std::string& ansiName, const Data& data) {
        std::string name = ToUtf8(ansiName);
        if (HasControlCharacter(name)) return ERROR_INVALID_PARAMETER;
        std::string bytes = IsStringType(data.type) ? ToUtf8(data.bytes) : data.bytes;
        const reg::Value* old = key.FindValue(name);
        if (old && old->type == data.type && old->data == bytes) return 0;
        key.SetValue(name, data.type, std::move(bytes));
        changed_ = true;
        return 0;
    }

    void DeleteTree(reg::Key& parent, const std::string& name) {
        if (parent.RemoveSubkey(name)) changed_ = true;
    }

    DWORD RegisterNode(reg::Key& parent, std::size_t depth, const Node& node) {
        if (node.isValue) return SetValue(parent, node.name, node.data);
        std::string name = ToUtf8(node.name);
        if (node.modifier == Modifier::kDelete) {
            DeleteTree(parent, name);
            return 0;
        }
        // The limits RegCreateKeyExA sets to the keys it makes.
        if (HasControlCharacter(name) || depth + 1 > kMaxDepth) return ERROR_INVALID_PARAMETER;
        if (node.modifier == Modifier::kForceRemove) DeleteTree(parent, name);
        reg::Key& key = CreateKey(parent, name);
        if (node.hasData) {
            if (DWORD status = SetValue(key, "", node.data); status != 0) return status;
        }
        for (const Node& child : node.children) {
            if (DWORD status = RegisterNode(key, depth + 1, child); status != 0) return status;
        }
        return 0;
    }

    static std::string ToUtf8(std::string_view ansi) { return WideToUtf8(AnsiToWide(ansi)); }
    static bool HasControlCharacter(std::string_view text) {
        for (char c : text) {
            if (static_cast<unsigned char>(c) < 0x20) return true;
        }
        return false;
    }
    static bool IsStringType(DWORD type) {
        return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
    }

    static constexpr std::size_t kMaxDepth = 512;
    reg::Hive& hive_;
    bool changed_ = false;
};

class Remover {
  public:
    explicit Remover(int limit) : limit_(limit) {}

    LONG Remove(const Script& script) {
        for (const Root& root : script.roots)
            for (const Node& node : root.children) RemoveNode(root.key, node);
        return first_;
    }

  private:
    void Note(LONG status) {
        if (status != 0 && !IsGone(status) && first_ == 0) first_ = status;
    }

    void RemoveNode(HKEY parent, const Node& node) {
        if (node.order >= limit_) return;
        if (node.isValue) {
            Note(RegDeleteValueA(parent, node.name.c_str()));
            return;
        }
        switch (node.modifier) {
            case Modifier::kDelete:
                return;
            case Modifier::kForceRemove:
                Note(DeleteTree(parent, node.name));
                return;
            case Modifier::kNoRemove:
            case Modifier::kNone:
                break;
        }
        RegKey key;
        LONG status = RegOpenKeyExA(parent, node.name.c_str(), 0, kAccess, key.Put());
        if (status != 0) {
            Note(status);
            return;
        }
        for (const Node& child : node.children) RemoveNode(key.Get(), child);
        if (node.modifier == Modifier::kNoRemove) return;
        if (node.hasData) Note(RegDeleteValueA(key.Get(), nullptr));
        bool empty = false;
        if (!IsEmpty(key.Get(), &empty)) return;
        key.Close();
        if (empty) Note(RegDeleteKeyA(parent, node.name.c_str()));
    }

    // Whether `key` holds neither subkeys nor values; false when that cannot be told.
    bool IsEmpty(HKEY key, bool* empty) {
        char name[256];
        DWORD size = sizeof name;
        LONG status = RegEnumKeyExA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (status == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) {  // no subkey: is there a value?
            size = sizeof name;
            status = RegEnumValueA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
        }
        if (status == 0 || status == static_cast<LONG>(ERROR_MORE_DATA)) {
            *empty = false;
            return true;
        }
        if (status != static_cast<LONG>(ERROR_NO_MORE_ITEMS)) {
            Note(status);
            return false;
        }
        *empty = true;
        return true;
    }

    int limit_;
    LONG first_ = 0;
};

}  // namespace

LONG ApplyRegister(const Script& script) {
    DWORD status = reg::UpdateHive([&](reg::Hive& hive, bool* changed) -> DWORD {
        Writer writer(hive);
        DWORD result = writer.Register(script);
        *changed = result == 0 && writer.Changed();
        return result;
    });
    return static_cast<LONG>(status);
}

LONG ApplyRemove(const Script& script, int limit) {
    Remover remover(limit);
    return remover.Remove(script);
}

}  // namespace vrex::registrar
