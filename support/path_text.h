// Path texts: separators, folder and file-name parts, the characters a file name may not hold.
//
// Paths are 8-bit texts in the system's ANSI code page. The tests of a path's end look at single
// bytes and accept both '\' and '/'; the separator these functions insert is '/', the one this
// file system knows ('\' would make "root\VrexLog" a single file name here). Nothing here
// touches the file system; only a text that cannot be allocated throws (std::bad_alloc).
#pragma once

#include <string>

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

}  // namespace vrexlog
