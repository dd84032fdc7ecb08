// Path texts, file-system tests and a few automation-value helpers.
//
// Paths are 8-bit texts in the system's ANSI code page. The tests of a path's end look at single
// bytes and accept both '\' and '/'; the separator these functions insert is '/', the one this
// file system knows ('\' would make "root\VrexLog" a single file name here). They report through
// their result (a truth value, the text, or a status code); only a text that cannot be allocated
// throws (std::bad_alloc), as the text type does.
#pragma once

#include <string>
#include <vector>

#include "vrex/hresult.h"
#include "vrex/module.h"

struct VARIANT;
struct SAFEARRAY;

namespace vrexlog {

// The separator that the path functions insert.
inline constexpr char kPathSeparator = '/';

// True for the two bytes that end a folder part: '\' and '/'.
constexpr bool IsPathSeparator(char c) noexcept {
    return c == '\\' || c == '/';
}

// Appends one separator unless the path is empty or already ends in one.
void AddTrailingSeparator(std::string& path);
// AddTrailingSeparator, then the name unchanged (a null name appends nothing). An empty path
// gives the bare name, which is then relative to the working folder.
std::string& AppendToPath(std::string& path, const char* name);
// AppendToPath on a copy.
std::string CombinePath(std::string path, const char* name);
// The path without its one trailing separator; texts of at most one character, texts that do not
// end in a separator and drive roots ("C:\") come back unchanged.
std::string RemoveTrailingSeparator(const std::string& path);
// Removes leading and trailing spaces and tabs.
void TrimBlanks(std::string& text);

// Position of the last '\', '/' or ':', or -1 when there is none (or the path is null).
int FindLastSeparator(const char* path);
// The text before the last separator, with the separator itself when asked; empty when the path
// has none.
std::string GetFolderPart(const char* path, bool withSeparator);
// The text after the last separator; the whole path when it has none.
std::string GetFileNamePart(const std::string& path);
// True when `c` is one of the nine characters that a file name may not contain.
bool IsInvalidFileNameChar(char c) noexcept;
// A copy of the name with each of the nine characters \ / : * ? " < > | replaced by '_'.
std::string MakeValidFileName(const char* name);

// True when the path names an existing file or folder; nothing is opened.
bool FileExists(const char* path);
// True when any entry of that path already exists (a file too), or when one folder level could
// be created, or when a folder of that name appeared while it was being created; missing parent
// folders are never created.
bool EnsureFolder(const char* path);
// Deletes the file only when no other handle, in this or another process, holds it open.
bool DeleteFileExclusive(const char* path);
// As DeleteFileExclusive with the reason: S_OK, E_POINTER for a null path, else the system error
// as an HRESULT (0x80070002 missing, 0x80070020 held open elsewhere, 0x80070005 read-only, a
// symbolic link or not a regular file: then nothing is removed).
HRESULT DeleteFileExclusiveStatus(const char* path);
// The first of folder/name.suffix, folder/name(1).suffix, folder/name(2).suffix ... that does not
// exist; the name passes through MakeValidFileName, the suffix carries its own dot. Empty when
// every counter value is taken.
std::string MakeUniqueFileName(const char* folder, const char* name, const char* suffix);
// The module's file path (short form when the system has one); empty when it cannot be had.
void GetModuleShortPath(HMODULE module, std::string& path);

// Copies `source` into `destination`, resolving a VT_BYREF and widening the number types the
// component does not take as they are: VT_R4, VT_R8, VT_UI4, VT_INT, VT_UINT become VT_I4, VT_I1,
// VT_UI1, VT_UI2 become VT_I2. E_POINTER for a null argument; else the first failing call's status.
HRESULT NormalizeVariant(const VARIANT* source, VARIANT* destination);
// A one-dimensional VT_BSTR array (lower bound 0), one element per text, converted from the ANSI
// code page; a null array for an empty list. E_OUTOFMEMORY when it cannot be built.
HRESULT StringListToSafeArray(SAFEARRAY** array, const std::vector<std::string>& list);
// Empties the list, then appends the array's non-empty strings in order, converted to the ANSI
// code page. E_POINTER for a null array, E_INVALIDARG unless it is a one-dimensional array of
// VT_BSTR, E_OUTOFMEMORY when reading fails. The array is not changed.
HRESULT SafeArrayToStringList(std::vector<std::string>& list, SAFEARRAY* array);

}  // namespace vrexlog
