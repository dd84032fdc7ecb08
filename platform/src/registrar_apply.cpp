// Applying a parsed registration script to the parsed hive, in one replace of the hive file.
#include <utility>

#include "registrar_script.h"
#include "registry_store.h"
#include "vrex/codepage.h"

namespace vrex::registrar {
namespace {

// Register mode works on the parsed hive and leaves the writing to UpdateHive: a script of
// thousands of keys replaces the hive once, and a run that fails writes nothing at all.
class Writer {
  public:
    explicit Writer(reg::Hive& hive) : hive_(hive) {}

    // What Register would fail with, found before anything is changed: in a batch the hive is
    // changed in place, with no copy to go back to.
    static DWORD Check(const Script& script) {
        for (const Root& root : script.roots) {
            std::size_t depth = root.key == HKEY_CLASSES_ROOT ? 2 : 0;
            for (const Node& node : root.children) {
                if (DWORD status = CheckNode(depth, node); status != 0) return status;
            }
        }
        return 0;
    }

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

    // The refusals of RegisterNode, SetValue included, without its changes.
    static DWORD CheckNode(std::size_t depth, const Node& node) {
        if (node.isValue)
            return HasControlCharacter(ToUtf8(node.name)) ? ERROR_INVALID_PARAMETER : 0;
        if (node.modifier == Modifier::kDelete) return 0;
        if (HasControlCharacter(ToUtf8(node.name)) || depth + 1 > kMaxDepth)
            return ERROR_INVALID_PARAMETER;
        for (const Node& child : node.children) {
            if (DWORD status = CheckNode(depth + 1, child); status != 0) return status;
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

// The stored key of a script's root, or null when HKEY_CLASSES_ROOT (stored as
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes) is missing.
template <class HiveType>
auto* FindRootKey(HiveType& hive, HKEY key) {
    if (key == HKEY_CURRENT_USER) return &hive.RootKey(reg::Root::CurrentUser);
    if (key == HKEY_USERS) return &hive.RootKey(reg::Root::Users);
    if (key != HKEY_CLASSES_ROOT) return &hive.RootKey(reg::Root::LocalMachine);
    return hive.Find(reg::Root::LocalMachine, {"SOFTWARE", "Classes"});
}

// Remove mode works on the parsed hive as well: the whole script is one replace of the hive, not
// one per value and key, and a write that fails leaves all of it in place.
class Remover {
  public:
    explicit Remover(int limit) : limit_(limit) {}

    // Whether removing the script from `hive` would change it. Nothing has changed yet at any
    // node this asks about, so the answer needs no record of what earlier nodes removed.
    bool WouldChange(const reg::Hive& hive, const Script& script) const {
        for (const Root& root : script.roots) {
            const reg::Key* key = FindRootKey(hive, root.key);
            if (!key) continue;
            for (const Node& node : root.children) {
                if (WouldChange(*key, node)) return true;
            }
        }
        return false;
    }

    // Removes the script from `hive`; true when anything went.
    bool Remove(reg::Hive& hive, const Script& script) const {
        bool changed = false;
        for (const Root& root : script.roots) {
            // A root's key that is missing holds nothing to remove, and is not made for it.
            reg::Key* key = FindRootKey(hive, root.key);
            if (!key) continue;
            for (const Node& node : root.children) changed |= RemoveNode(*key, node);
        }
        return changed;
    }

  private:
    bool WouldChange(const reg::Key& parent, const Node& node) const {
        if (node.order >= limit_) return false;
        std::string name = Utf8Name(node.name);
        if (node.isValue) return parent.FindValue(name) != nullptr;
        if (node.modifier == Modifier::kDelete) return false;
        const reg::Key* key = parent.FindSubkey(name);
        if (!key) return false;
        if (node.modifier == Modifier::kForceRemove) return true;
        for (const Node& child : node.children) {
            if (WouldChange(*key, child)) return true;
        }
        if (node.modifier == Modifier::kNoRemove) return false;
        return (node.hasData && key->FindValue("")) ||
               (key->subkeys.empty() && key->values.empty());
    }

    bool RemoveNode(reg::Key& parent, const Node& node) const {
        if (node.order >= limit_) return false;
        std::string name = Utf8Name(node.name);
        if (node.isValue) return parent.RemoveValue(name);
        if (node.modifier == Modifier::kDelete) return false;
        if (node.modifier == Modifier::kForceRemove) return parent.RemoveSubkey(name);
        reg::Key* key = parent.FindSubkey(name);
        if (!key) return false;
        bool changed = false;
        for (const Node& child : node.children) changed |= RemoveNode(*key, child);
        if (node.modifier == Modifier::kNoRemove) return changed;
        if (node.hasData) changed |= key->RemoveValue("");
        // Keys that others share keep what the others put there, and so stay.
        if (!key->subkeys.empty() || !key->values.empty()) return changed;
        parent.RemoveSubkey(name);
        return true;
    }

    // As the registry functions take a name: up to its first zero, and in UTF-8.
    static std::string Utf8Name(const std::string& ansi) {
        return WideToUtf8(AnsiToWide(std::string_view(ansi.c_str())));
    }

    int limit_;
};

}  // namespace

LONG ApplyRegister(const Script& script) {
    DWORD status = reg::UpdateHive([&](reg::Hive& hive, bool* changed) -> DWORD {
        if (DWORD refused = Writer::Check(script); refused != 0) return refused;
        Writer writer(hive);
        DWORD result = writer.Register(script);
        *changed = result == 0 && writer.Changed();
        return result;
    });
    return static_cast<LONG>(status);
}

LONG ApplyRemove(const Script& script, int limit) {
    Remover remover(limit);
    DWORD status = reg::UpdateHive([&](reg::Hive& hive, bool* changed) -> DWORD {
        *changed = remover.Remove(hive, script);
        return 0;
    });
    // Removing what is already gone needs no write, so it succeeds also where the hive cannot be
    // written. Asked only after a failure: the question costs a parse of the hive.
    if (status != 0) {
        reg::HiveSnapshot now;
        if (reg::LoadHive(&now) == 0 && !remover.WouldChange(*now, script)) return 0;
    }
    return static_cast<LONG>(status);
}

}  // namespace vrex::registrar
