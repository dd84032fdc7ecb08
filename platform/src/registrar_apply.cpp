// Applying a parsed registration script through the registry functions.
#include <utility>

#include "registrar_script.h"

namespace vrex::registrar {
namespace {

constexpr REGSAM kAccess = KEY_READ | KEY_WRITE;

bool IsGone(LONG status) {
    return status == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ||
           status == static_cast<LONG>(ERROR_PATH_NOT_FOUND);
}

LONG SetValue(HKEY key, const char* name, const Data& data) {
    return RegSetValueExA(key, name, 0, data.type, reinterpret_cast<const BYTE*>(data.bytes.data()),
                          static_cast<DWORD>(data.bytes.size()));
}

// Deletes `name` below `parent` with everything below it; a missing key is fine.
LONG DeleteTree(HKEY parent, const std::string& name) {
    LONG status = RegDeleteTreeA(parent, name.c_str());
    return IsGone(status) ? 0 : status;
}

class Writer {
  public:
    LONG Register(const Script& script, int* reached) {
        for (const Root& root : script.roots) {
            for (const Node& node : root.children) {
                if (LONG status = RegisterNode(root.key, node); status != 0) {
                    *reached = reached_;
                    return status;
                }
            }
        }
        return 0;
    }

  private:
    LONG RegisterNode(HKEY parent, const Node& node) {
        reached_ = node.order;
        if (node.isValue) return SetValue(parent, node.name.c_str(), node.data);
        if (node.modifier == Modifier::kDelete) return DeleteTree(parent, node.name);
        if (node.modifier == Modifier::kForceRemove) {
            if (LONG status = DeleteTree(parent, node.name); status != 0) return status;
        }
        RegKey key;
        LONG status =
            RegCreateKeyExA(parent, node.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, kAccess,
                            nullptr, key.Put(), nullptr);
        if (status != 0) return status;
        if (node.hasData) {
            if ((status = SetValue(key.Get(), nullptr, node.data)) != 0) return status;
        }
        for (const Node& child : node.children)
            if ((status = RegisterNode(key.Get(), child)) != 0) return status;
        return 0;
    }

    int reached_ = 0;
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

LONG ApplyRegister(const Script& script, int* reached) {
    Writer writer;
    return writer.Register(script, reached);
}

LONG ApplyRemove(const Script& script, int limit) {
    Remover remover(limit);
    return remover.Remove(script);
}

}  // namespace vrex::registrar
