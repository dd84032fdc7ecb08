#include "manager/log_location.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "support/dictionary_key.h"
#include "support/file_helpers.h"
#include "support/path_text.h"
#include "support/registry_key.h"
#include "vrex/folder_spellings.h"

namespace vrexlog {
namespace {

constexpr char kSettingsKey[] = "SOFTWARE\\Norvale SW\\VREX6\\Folders";
constexpr char kRootValue[] = "CommonAppDataRoot";
constexpr char kFolderName[] = "VrexLog";
constexpr char kExtension[] = ".vdl";

// The spelling under which `name` exists in `folder` ("" for the working folder): the name
// itself when an entry of that exact spelling exists, else the first (in byte order) entry that
// matches it without regard to case, else the name as given.
std::string ExistingSpelling(const std::string& folder, const std::string& name) {
    if (FileExists(CombinePath(folder, name.c_str()).c_str())) return name;
    // One for the process: a large log folder is then listed once, not at every new log.
    std::string spelling;
    if (vrex::FolderSpellings::Shared().Find(folder, name, &spelling) != ERROR_SUCCESS) return name;
    return spelling;
}

}  // namespace

std::string GetLogFolder() {
    CRegistryKey settings;
    if (settings.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ) != ERROR_SUCCESS) return {};
    std::string folder = settings.QueryString(kRootValue, nullptr);
    // A character that the code page cannot hold reads as '?', which no folder name on the
    // platform may hold: such a root is no root, rather than some look-alike folder.
    if (folder.empty() || folder.find('?') != std::string::npos) return {};
    AppendToPath(folder, kFolderName);
    if (!EnsureFolder(folder.c_str())) return {};
    return folder;
}

HRESULT GetLogFilePath(const OLECHAR* dictUuid, std::string* path) noexcept {
    if (!path) return E_POINTER;
    std::string key;
    if (HRESULT hr = DictionaryKey(dictUuid, &key); FAILED(hr)) return hr;
    return GetLogFilePath(key, path);
}

HRESULT GetLogFilePath(std::string_view key, std::string* path) noexcept {
    if (!path) return E_POINTER;
    try {
        std::string name(key);
        if (std::any_of(name.begin(), name.end(), IsInvalidFileNameChar)) return E_INVALIDARG;
        name += kExtension;
        std::string folder = GetLogFolder();
        std::string file = ExistingSpelling(folder, name);
        *path = AppendToPath(folder, file.c_str());
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace vrexlog
