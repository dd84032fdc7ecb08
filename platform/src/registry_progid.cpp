// Programmatic identifiers and class ids, both ways, over HKEY_CLASSES_ROOT.
#include <cstring>
#include <new>

#include "guid_text.h"
#include "registry_store.h"
#include "vrex/codepage.h"
#include "vrex/task_memory.h"

namespace {

using vrex::reg::Hive;
using vrex::reg::Key;
using vrex::reg::Root;

// The default value of HKEY_CLASSES_ROOT\<path> as text (up to its first zero), or false.
bool ReadClassesText(const Hive& hive, std::vector<std::string> path, std::string* text) {
    // `path` is this function's own copy, so the prefix can go in front: {"Foo.Bar", "CLSID"} is
    // looked up as SOFTWARE\Classes\Foo.Bar\CLSID under the local machine root.
    path.insert(path.begin(), {"SOFTWARE", "Classes"});
    const Key* key = hive.Find(Root::LocalMachine, path);
    const vrex::reg::Value* value = key ? key->FindValue("") : nullptr;
    // A missing key, a missing default value and a value of another type all give false;
    // REG_EXPAND_SZ text is returned unexpanded.
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return false;
    *text = value->data.substr(0, value->data.find('\0'));
    return true;
}

}  // namespace

HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) noexcept {
    if (!progId || !clsid) return E_INVALIDARG;
    // The function is noexcept, so an exception that left it would end the process; the handlers
    // turn it into a status.
    try {
        std::string name = vrex::WideToUtf8(progId);
        if (name.empty()) return CO_E_CLASSSTRING;
        // The snapshot shares ownership of the hive, and inside this thread's batch it shows
        // changes not yet committed.
        vrex::reg::HiveSnapshot hive;
        if (vrex::reg::LoadHive(&hive) != ERROR_SUCCESS) return REGDB_E_READREGDB;
        std::string text;
        if (!ReadClassesText(*hive, {name, "CLSID"}, &text)) return CO_E_CLASSSTRING;
        // Parsed into a local, so the caller's `*clsid` stays untouched on failure.
        CLSID found;
        if (FAILED(CLSIDFromString(vrex::Utf8ToWide(text).c_str(), &found))) {
            return CO_E_CLASSSTRING;
        }
        *clsid = found;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) noexcept {
    if (!progId) return E_INVALIDARG;
    *progId = nullptr;
    try {
        vrex::reg::HiveSnapshot hive;
        if (vrex::reg::LoadHive(&hive) != ERROR_SUCCESS) return REGDB_E_READREGDB;
        std::string text;
        // Empty text counts as no registration.
        if (!ReadClassesText(*hive, {"CLSID", vrex::GuidText(clsid), "ProgID"}, &text) ||
            text.empty()) {
            return REGDB_E_CLASSNOTREG;
        }
        std::u16string wide = vrex::Utf8ToWide(text);
        // One unit more for the terminator: "Foo.Bar" takes 8 units, 16 bytes. On success the
        // caller owns the block and releases it with CoTaskMemFree.
        auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(OLECHAR)));
        if (!out) return E_OUTOFMEMORY;
        std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(OLECHAR));
        *progId = out;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
