// File names between the platform's 8-bit entry points, which take text in the ANSI code page,
// and the file system, whose names are UTF-8.
//
// Handing the ANSI bytes to the kernel as they are would make "café" under code page 1252 the
// name "caf\xE9", which is not the folder "café" that every other program sees. So names are
// converted here, once, both ways. Going out, a name that the code page cannot hold is refused,
// never turned into '?': that would be a different name, and one that might exist.
#include <string>
#include <string_view>
#include <utility>

#include "codepage_internal.h"
#include "file_internal.h"
#include "vrex/codepage.h"

namespace vrex::internal {
namespace {

bool IsAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Under code page 65001 both sides are UTF-8: names pass as they are, even ill-formed ones.
bool AnsiIsUtf8() {
    return detail::AnsiCodePage().kind == detail::CodePageKind::kUtf8;
}

const detail::CodePage& Utf8Page() {
    return *detail::FindCodePage(CP_UTF8);
}

}  // namespace

bool SystemFromAnsi(std::string_view ansi, std::string* name) {
    // Below 0x80 every supported page is ASCII, and so is UTF-8.
    if (AnsiIsUtf8() || IsAscii(ansi)) {
        name->assign(ansi);
        return true;
    }
    std::u16string wide;
    bool illFormed = false;
    detail::AppendWide(detail::AnsiCodePage(), ansi, wide, &illFormed);
    if (illFormed) return false;
    bool used = false;
    std::string converted;
    detail::AppendMultiByte(Utf8Page(), wide, converted, {}, &used, &illFormed);
    if (illFormed) return false;
    *name = std::move(converted);
    return true;
}

bool AnsiFromSystem(std::string_view name, std::string* ansi) {
    if (AnsiIsUtf8() || IsAscii(name)) {
        ansi->assign(name);
        return true;
    }
    std::u16string wide;
    bool illFormed = false;
    detail::AppendWide(Utf8Page(), name, wide, &illFormed);
    if (illFormed) return false;
    bool used = false;
    std::string converted;
    detail::AppendMultiByte(detail::AnsiCodePage(), wide, converted, "?", &used, &illFormed);
    if (used || illFormed) return false;
    *ansi = std::move(converted);
    return true;
}

DWORD SystemName(const char* path, std::string* name) noexcept {
    if (!path) return ERROR_INVALID_PARAMETER;
    try {
        return SystemFromAnsi(path, name) ? ERROR_SUCCESS : ERROR_INVALID_NAME;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;  // the conversions throw std::bad_alloc only
    }
}

DWORD OpenedNames(const char* path, std::string* system, std::string* shown) {
    std::string name;
    if (!SystemFromAnsi(path, &name)) return ERROR_INVALID_NAME;
    *system = AbsolutePath(name.c_str());
    // A working folder that the code page cannot hold leaves the name relative, as given, rather
    // than prefixed with a look-alike.
    if (path[0] == '/' || !AnsiFromSystem(*system, shown)) *shown = path;
    return ERROR_SUCCESS;
}

}  // namespace vrex::internal

namespace vrex {

DWORD SyncParentFolder(const char* path) noexcept {
    std::string name;
    if (DWORD e = internal::SystemName(path, &name)) return e;
    return internal::SyncFolderOf(name.c_str());
}

}  // namespace vrex
