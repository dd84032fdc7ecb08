// Type-library registration under HKEY_CLASSES_ROOT, and finding a registered library again.
//
//   TypeLib\{libid}\<major>.<minor>            default: the library's help string (else its name)
//   TypeLib\{libid}\<major>.<minor>\<lcid>\win64  default: the library's file
//   TypeLib\{libid}\<major>.<minor>\FLAGS      default: the library flags, decimal
//   TypeLib\{libid}\<major>.<minor>\HELPDIR    default: the help folder (when one is given)
//   Interface\{iid}                            default: the interface's name, for every dual or
//     \ProxyStubClsid, \ProxyStubClsid32         dispatch interface, with the automation marshaler
//     \TypeLib (default {libid}, "Version")     and its library
//
// Versions and locales are hexadecimal, as the platform writes them. Texts pass through the
// registry's ANSI code page, as every path of this layer does.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "guid_text.h"
#include "vrex/codepage.h"
#include "vrex/com_ptr.h"
#include "vrex/holders.h"
#include "vrex/registry.h"
#include "vrex/registry_batch.h"
#include "vrex/typeinfo.h"

namespace {

constexpr char kAutomationMarshaler[] = "{00020424-0000-0000-C000-000000000046}";

std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

const char* PlatformKey(SYSKIND kind) {
    switch (kind) {
        case SYS_WIN16:
            return "win16";
        case SYS_WIN32:
            return "win32";
        case SYS_MAC:
            return "mac";
        default:
            return "win64";
    }
}

LSTATUS SetText(HKEY root, const std::string& path, const char* name, const std::string& value) {
    vrex::RegKey key;
    LSTATUS status = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_WRITE, nullptr, key.Put(), nullptr);
    if (status != ERROR_SUCCESS) return status;
    return RegSetValueExA(key.Get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
}

// The default value (or `name`) of `path` as text; false when it is not there.
bool GetText(HKEY root, const std::string& path, const char* name, std::string* value) {
    vrex::RegKey key;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, key.Put()) != ERROR_SUCCESS) return false;
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key.Get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    std::string buffer(size, '\0');
    if (RegQueryValueExA(key.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &size) != ERROR_SUCCESS)
        return false;
    buffer.resize(std::min<std::size_t>(size, buffer.size()));
    while (!buffer.empty() && buffer.back() == '\0') buffer.pop_back();
    *value = std::move(buffer);
    return true;
}

bool ParseHex(const std::string& text, unsigned long* value) {
    if (text.empty() || text.size() > 8) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    *value = std::stoul(text, nullptr, 16);
    return true;
}

// HKEY_CLASSES_ROOT\TypeLib\{libid}, and the name of a version key below it.
std::string LibKey(REFGUID libid) {
    return "TypeLib\\" + vrex::GuidText(libid);
}
std::string VersionName(WORD major, WORD minor) {
    return Hex(major) + "." + Hex(minor);
}

// The subkeys of a version key that name a locale; FLAGS and HELPDIR do not.
std::vector<std::string> LocaleNames(const std::string& versionKey) {
    std::vector<std::string> names = vrex::RegSubkeyNames(HKEY_CLASSES_ROOT, versionKey);
    std::erase_if(names, [](const std::string& name) {
        unsigned long value = 0;
        return !ParseHex(name, &value);
    });
    return names;
}

// The version key to use: exactly the one asked for, else the greatest minor version of the same
// major one above it.
bool FindVersion(const std::string& libKey, WORD major, WORD minor, std::string* version) {
    long best = -1;
    for (const std::string& name : vrex::RegSubkeyNames(HKEY_CLASSES_ROOT, libKey)) {
        std::size_t dot = name.find('.');
        unsigned long maj = 0, min = 0;
        if (dot == std::string::npos || !ParseHex(name.substr(0, dot), &maj) ||
            !ParseHex(name.substr(dot + 1), &min) || maj != major || min < minor)
            continue;
        if (min == minor) {
            *version = name;
            return true;
        }
        if (static_cast<long>(min) > best) {
            best = static_cast<long>(min);
            *version = name;
        }
    }
    return best >= 0;
}

HRESULT QueryPath(REFGUID libid, WORD major, WORD minor, LCID lcid, std::string* path) {
    const std::string libKey = LibKey(libid);
    std::string version;
    if (!FindVersion(libKey, major, minor, &version)) return TYPE_E_LIBNOTREGISTERED;
    const std::string versionKey = libKey + "\\" + version;
    // The user's and the system's default locale is en-US on this platform.
    if (lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT) lcid = LCID_EN_US;
    std::vector<std::string> tries = {Hex(lcid), Hex(lcid & 0x3FF), "0", "9"};
    if (lcid == LOCALE_NEUTRAL) {
        // A caller without a preference takes whichever locale is registered.
        for (const std::string& name : LocaleNames(versionKey)) tries.push_back(name);
    }
    for (const std::string& l : tries)
        if (GetText(HKEY_CLASSES_ROOT, versionKey + "\\" + l + "\\" + PlatformKey(SYS_WIN64),
                    nullptr, path))
            return S_OK;
    return TYPE_E_LIBNOTREGISTERED;
}

}  // namespace

HRESULT QueryPathOfRegTypeLib(REFGUID libid, USHORT major, USHORT minor, LCID lcid,
                              BSTR* path) noexcept {
    if (!path) return E_INVALIDARG;
    *path = nullptr;
    return vrex::Guard(
        [&]() -> HRESULT {
            std::string found;
            HRESULT hr = QueryPath(libid, major, minor, lcid, &found);
            if (FAILED(hr)) return hr;
            *path = vrex::BStr(vrex::AnsiToWide(found)).Detach();
            return S_OK;
        },
        E_OUTOFMEMORY);
}

HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** lib) noexcept {
    if (!lib) return E_INVALIDARG;
    *lib = nullptr;
    vrex::BStr path;
    HRESULT hr = QueryPathOfRegTypeLib(libid, major, minor, lcid, path.Put());
    if (FAILED(hr)) return hr;
    return LoadTypeLib(path.Get(), lib);
}

HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir) noexcept {
    if (!lib || !fullPath || !*fullPath) return E_INVALIDARG;
    return vrex::Guard(
        [&]() -> HRESULT {
            TLIBATTR* attrs = nullptr;
            HRESULT hr = lib->GetLibAttr(&attrs);
            if (FAILED(hr)) return hr;
            const TLIBATTR attr = *attrs;
            lib->ReleaseTLibAttr(attrs);
            vrex::BStr name, doc;
            hr = lib->GetDocumentation(-1, name.Put(), doc.Put(), nullptr, nullptr);
            if (FAILED(hr)) return hr;

            const std::string libid = vrex::GuidText(attr.guid);
            const std::string versionKey =
                LibKey(attr.guid) + "\\" + VersionName(attr.wMajorVerNum, attr.wMinorVerNum);
            const std::string title = vrex::WideToAnsi(doc.Empty() ? name.View() : doc.View());
            struct Entry {
                std::string key;
                const char* name;
                std::string value;
            };
            std::vector<Entry> entries = {
                {versionKey, nullptr, title},
                {versionKey + "\\" + Hex(attr.lcid) + "\\" + PlatformKey(attr.syskind), nullptr,
                 vrex::WideToAnsi(fullPath)},
                {versionKey + "\\FLAGS", nullptr, std::to_string(attr.wLibFlags)},
            };
            if (helpDir)
                entries.push_back({versionKey + "\\HELPDIR", nullptr, vrex::WideToAnsi(helpDir)});

            const std::string version =
                std::to_string(attr.wMajorVerNum) + "." + std::to_string(attr.wMinorVerNum);
            for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
                vrex::ComPtr<ITypeInfo> info;
                if (FAILED(lib->GetTypeInfo(i, info.Put()))) continue;
                TYPEATTR* ta = nullptr;
                if (FAILED(info->GetTypeAttr(&ta))) continue;
                const bool automation =
                    ta->typekind == TKIND_DISPATCH ||
                    (ta->typekind == TKIND_INTERFACE &&
                     (ta->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)));
                const GUID iid = ta->guid;
                info->ReleaseTypeAttr(ta);
                if (!automation) continue;
                vrex::BStr itfName;
                if (FAILED(lib->GetDocumentation(static_cast<INT>(i), itfName.Put(), nullptr,
                                                 nullptr, nullptr)))
                    continue;
                const std::string itfKey = "Interface\\" + vrex::GuidText(iid);
                entries.push_back({itfKey, nullptr, vrex::WideToAnsi(itfName.View())});
                entries.push_back({itfKey + "\\ProxyStubClsid", nullptr, kAutomationMarshaler});
                entries.push_back({itfKey + "\\ProxyStubClsid32", nullptr, kAutomationMarshaler});
                entries.push_back({itfKey + "\\TypeLib", nullptr, libid});
                entries.push_back({itfKey + "\\TypeLib", "Version", version});
            }
            // One replace of the hive for all the entries, and none when one of them fails.
            vrex::RegistryBatch batch;
            for (const Entry& e : entries)
                if (SetText(HKEY_CLASSES_ROOT, e.key, e.name, e.value) != ERROR_SUCCESS)
                    return TYPE_E_REGISTRYACCESS;
            return batch.Commit() == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
        },
        E_OUTOFMEMORY);
}

HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid,
                          SYSKIND syskind) noexcept {
    return vrex::Guard(
        [&]() -> HRESULT {
            const std::string libKey = LibKey(libid);
            const std::string versionKey = libKey + "\\" + VersionName(major, minor);
            const std::string localeKey = versionKey + "\\" + Hex(lcid);
            const std::string fileKey = localeKey + "\\" + PlatformKey(syskind);
            // One replace of the hive for every key removed; the reads below see the removals.
            vrex::RegistryBatch batch;
            std::string path;
            if (!GetText(HKEY_CLASSES_ROOT, fileKey, nullptr, &path)) return TYPE_E_REGISTRYACCESS;

            // The interfaces that this library registered, found in the library itself; when its
            // file is gone they stay, as there is no telling which they were.
            vrex::ComPtr<ITypeLib> lib;
            if (SUCCEEDED(LoadTypeLib(vrex::BStr(vrex::AnsiToWide(path)).Get(), lib.Put()))) {
                for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
                    vrex::ComPtr<ITypeInfo> info;
                    TYPEATTR* ta = nullptr;
                    if (FAILED(lib->GetTypeInfo(i, info.Put())) || FAILED(info->GetTypeAttr(&ta)))
                        continue;
                    const std::string itfKey = "Interface\\" + vrex::GuidText(ta->guid);
                    info->ReleaseTypeAttr(ta);
                    std::string owner;
                    if (GetText(HKEY_CLASSES_ROOT, itfKey + "\\TypeLib", nullptr, &owner) &&
                        owner == vrex::GuidText(libid))
                        RegDeleteTreeA(HKEY_CLASSES_ROOT, itfKey.c_str());
                }
            }
            if (RegDeleteTreeA(HKEY_CLASSES_ROOT, fileKey.c_str()) != ERROR_SUCCESS)
                return TYPE_E_REGISTRYACCESS;
            if (vrex::RegSubkeyNames(HKEY_CLASSES_ROOT, localeKey).empty())
                RegDeleteTreeA(HKEY_CLASSES_ROOT, localeKey.c_str());
            if (LocaleNames(versionKey).empty())
                RegDeleteTreeA(HKEY_CLASSES_ROOT, versionKey.c_str());
            if (vrex::RegSubkeyNames(HKEY_CLASSES_ROOT, libKey).empty())
                RegDeleteTreeA(HKEY_CLASSES_ROOT, libKey.c_str());
            return batch.Commit() == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
        },
        E_OUTOFMEMORY);
}
