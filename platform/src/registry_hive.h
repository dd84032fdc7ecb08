// The hive in memory, and its REGEDIT4 text form (see vrex/registry.h for the format).
//
// Names and string data are held as UTF-8, names with the case they were created with; lookups
// compare names as UTF-16 after simple case folding. Subkeys and values keep their order of
// creation (the order of the file), so enumeration indexes stay put when a key is added.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vrex/registry.h"
#include "vrex/registry_check.h"

namespace vrex::reg {

struct Value {
    std::string name;  // empty for the default value
    DWORD type = REG_NONE;
    std::string data;                   // string types: UTF-8 bytes, terminators included
    std::vector<std::string> comments;  // comment lines written before it
};

// A key's subkeys and values are found through indexes of their folded names, so a key with
// thousands of subkeys (HKEY_CLASSES_ROOT\CLSID) or of values is parsed and searched in linear
// time, not quadratic.
struct Key {
    std::string name;
    std::vector<Value> values;                  // change only through the members below
    std::vector<std::unique_ptr<Key>> subkeys;  // likewise
    std::vector<std::string> comments;          // comment lines written before its section

    Key* FindSubkey(std::string_view name) const;
    Value* FindValue(std::string_view name);
    const Value* FindValue(std::string_view name) const;
    Key& SubkeyOrCreate(std::string_view name);
    // Removes the named subkey (with everything under it); false when there is none.
    bool RemoveSubkey(std::string_view name);
    bool RemoveValue(std::string_view name);
    Value& SetValue(std::string_view name, DWORD type, std::string data);
    // Removes every subkey and value; the key itself stays.
    void Clear();

  private:
    std::unordered_map<std::u16string, Key*> index_;
    std::unordered_map<std::u16string, std::size_t> valueIndex_;  // position in `values`
};

// The three stored roots; HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
enum class Root { LocalMachine = 0, CurrentUser = 1, Users = 2 };
inline constexpr int kRootCount = 3;
const char* RootName(Root root);

struct Hive {
    Key roots[kRootCount];
    std::vector<std::string> trailingComments;

    Key& RootKey(Root root) { return roots[static_cast<int>(root)]; }
    const Key& RootKey(Root root) const { return roots[static_cast<int>(root)]; }
    // The key at `path` (components) under the root, or null.
    Key* Find(Root root, const std::vector<std::string>& path);
    const Key* Find(Root root, const std::vector<std::string>& path) const;
};

// The form in which names are compared: UTF-16 after simple case folding.
std::u16string FoldedName(std::string_view utf8);

// Parses the file's bytes; ERROR_BADDB when they are not a hive (the hive is then unchanged in
// part or whole: callers discard it), with the first problem in `problem` when given. Zero
// bytes, or only blank lines, are an empty hive.
DWORD ParseHive(std::string_view text, Hive* hive, RegistryProblem* problem = nullptr);
// Every problem of the text, in the order of its lines; none for a hive that parses.
std::vector<RegistryProblem> FindHiveProblems(std::string_view text);
// The file's bytes for a hive; ParseHive of them gives the same hive back.
std::string FormatHive(const Hive& hive);

}  // namespace vrex::reg
