/*
 * Finds the folder that logs are kept in and shows whether it can be used, and derives a log's id
 * from its path. FindLocation reads the root folder from the registry, then checks the value, the
 * root and the log folder in turn. The first check that fails ends the search with a verdict,
 * leaving `ok` and `folder` unset; what was learned up to then, such as the root, stays in the
 * result for the caller to show.
 */
#include "location.h"

#include <vector>

#include "log_target.h"
#include "vrex/codepage.h"
#include "vrex/file.h"
#include "vrex/registry.h"
#include "vrex/status_text.h"

namespace vrexlog_tool {
namespace {

// As manager/log_location.cpp names them: the component's own key, value and folder.
constexpr char kSettingsKey[] = "SOFTWARE\\Norvale SW\\VREX6\\Folders";
constexpr char kRootValue[] = "CommonAppDataRoot";
constexpr char kFolderName[] = "VrexLog";

// INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so without the first test
// a missing path would pass for a folder.
bool IsFolder(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Whether this user can make a file in `folder`: tried, not guessed from mode bits, so ACLs, a
// read-only mount and root's rights all count. The probe leaves nothing behind.
DWORD CanCreateIn(const std::string& folder) {
    vrex::File probe;
    const std::string name = folder + "/.vrexlog-where-probe";
    // CREATE_NEW never opens a file that is already there, so the delete on close can only remove
    // the probe made by this call.
    DWORD error = probe.Open(name.c_str(), GENERIC_WRITE, 0, CREATE_NEW,
                             FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT);
    // A probe left by a killed run: the folder is writable all the same.
    if (error == ERROR_FILE_EXISTS) return ERROR_SUCCESS;
    if (error == ERROR_SUCCESS) probe.Close();
    return error;
}

}  // namespace

// Folder and extension are dropped: "/x/ab.vdl" gives "ab". A name that is only ".vdl" is kept
// whole, so that the id does not become empty.
std::string DictIdOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > 4 && vrex::CompareAnsiNoCase(name.substr(name.size() - 4), ".vdl") == 0)
        name.resize(name.size() - 4);
    return Shown(name);
}

Location FindLocation() {
    Location where;
    where.hive = vrex::RegistryHivePath();
    const std::string tail = "; logs land in the working folder";
    vrex::RegKey key;
    LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, key.Put());
    DWORD type = REG_NONE, size = 0;
    if (status == ERROR_SUCCESS)
        status = RegQueryValueExA(key.Get(), kRootValue, nullptr, &type, nullptr, &size);
    std::vector<BYTE> data;
    // The value may grow between asking for its size and reading it. ERROR_MORE_DATA then brings
    // the new size and the loop tries again with a larger buffer. The extra byte keeps the buffer
    // from being empty when the value has no data.
    while (status == ERROR_SUCCESS || status == static_cast<LSTATUS>(ERROR_MORE_DATA)) {
        data.resize(size + 1);
        size = static_cast<DWORD>(data.size());
        status = RegQueryValueExA(key.Get(), kRootValue, nullptr, &type, data.data(), &size);
        if (status == ERROR_SUCCESS) break;
    }
    // A missing key and a missing value both end here, as either call reports them with this code.
    if (status == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
        where.verdict = "root value missing" + tail;
        return where;
    }
    if (status != ERROR_SUCCESS) {
        where.verdict =
            "the registry cannot be read: " + vrex::StatusText(static_cast<HRESULT>(status)) + tail;
        return where;
    }
    where.rootSet = true;
    std::string ansi(reinterpret_cast<const char*>(data.data()), size);
    // The size counts the stored terminator: "/srv" comes as 5 bytes and is cut to 4. A value
    // without a terminator is taken at its full size.
    if (const std::size_t end = ansi.find('\0'); end != std::string::npos) ansi.resize(end);
    where.root = Shown(ansi);
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        where.verdict = "root value is not a text" + tail;
        return where;
    }
    if (ansi.empty()) {
        where.verdict = "root value empty" + tail;
        return where;
    }
    // Conversion to the ANSI code page puts '?' for a character it lacks, so such a path would
    // name a different folder. A root with a real '?' in its name is refused as well.
    if (ansi.find('?') != std::string::npos) {
        where.verdict =
            "root value not representable in the ANSI code page " + std::to_string(GetACP()) + tail;
        return where;
    }
    if (!IsFolder(ansi)) {
        where.verdict = "root folder missing" + tail;
        return where;
    }
    std::string folder = ansi;
    // "/srv" and "/srv/" both lead to "/srv/VrexLog".
    if (folder.back() != '/') folder += '/';
    folder += kFolderName;
    const bool exists = IsFolder(folder);
    // Attributes that can be read although the path is no folder mean that something else has the
    // name, so the folder could not be created there.
    if (!exists && GetFileAttributesA(folder.c_str()) != INVALID_FILE_ATTRIBUTES) {
        where.verdict = "the log folder's name is taken by something that is no folder" + tail;
        return where;
    }
    // A missing log folder is made by the first log, in the root.
    const DWORD error = CanCreateIn(exists ? folder : ansi);
    if (error != ERROR_SUCCESS) {
        where.verdict = std::string(exists ? "log folder" : "root folder") +
                        " not writable: " + vrex::StatusText(static_cast<HRESULT>(error)) + tail;
        return where;
    }
    where.folder = folder;
    where.ok = true;
    where.verdict = "ok";
    return where;
}

}  // namespace vrexlog_tool
