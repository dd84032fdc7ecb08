// The parsed form of a registration script, and the two steps that use it: parsing (which
// never touches the registry) and applying (which never sees text).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrex/registry.h"

namespace vrex::registrar {

enum class Modifier { kNone, kForceRemove, kNoRemove, kDelete };

struct Data {
    DWORD type = 0;     // REG_SZ, REG_DWORD or REG_BINARY
    std::string bytes;  // exactly what RegSetValueExA is given (text with its terminator)
};

struct Node {
    bool isValue = false;  // a `val` entry; otherwise a key
    Modifier modifier = Modifier::kNone;
    std::string name;
    bool hasData = false;  // a key's default value, or always for a value
    Data data;
    std::vector<Node> children;  // keys only
    int line = 0;
    int order = 0;  // position in pre-order, for undoing a run that stopped half way
};

struct Root {
    HKEY key = nullptr;
    std::vector<Node> children;
};

struct Script {
    std::vector<Root> roots;
};

// ASCII letters compared without regard to case, as keywords and replacement names are.
bool EqualsNoCase(std::string_view a, std::string_view b);

using Replacements = std::vector<std::pair<std::string, std::string>>;

// Parses `text` completely. On failure returns false and describes the first fault in `error`
// ("line N: ...").
bool Parse(std::string_view text, const Replacements& replacements, Script* script,
           std::string* error);

// Register mode, in one replace of the hive. Returns the first registry status that failed (0 on
// success); the hive is then as it was.
LONG ApplyRegister(const Script& script);

// Remove mode, for the nodes whose order is below `limit` (all of them by default), in one
// replace of the hive. Returns the registry status of a read or write that failed (0 on
// success); the hive is then as it was.
LONG ApplyRemove(const Script& script, int limit = 0x7FFFFFFF);

}  // namespace vrex::registrar
