#include "manager/log_location.h"

#include <dirent.h>

#include <algorithm>
#include <new>
#include <string_view>

#include "support/path_helpers.h"
#include "support/registry_key.h"
#include "vrex/codepage.h"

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
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return name;
    std::string best;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view candidate(entry->d_name);
        try {
            if (vrex::CompareAnsiNoCase(candidate, name) == 0 &&
                (best.empty() || candidate < best)) {
                best = candidate;
            }
        } catch (...) {
            ::closedir(dir);
            throw;
        }
    }
    ::closedir(dir);
    return best.empty() ? name : best;
}

}  // namespace

std::string GetLogFolder() {
    CRegistryKey settings;
    if (settings.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ) != ERROR_SUCCESS) return {};
    std::string folder = settings.QueryString(kRootValue, nullptr);
    if (folder.empty()) return {};
    AppendToPath(folder, kFolderName);
    if (!EnsureFolder(folder.c_str())) return {};
    return folder;
}

HRESULT GetLogFilePath(const OLECHAR* dictUuid, std::string* path) noexcept {
    if (!path) return E_POINTER;
    try {
        std::string name = vrex::WideToAnsi(dictUuid ? std::u16string_view(dictUuid) : u"");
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
