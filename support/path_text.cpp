#include "support/path_text.h"

#include <cstring>
#include <string>

namespace vrexlog {

void AddTrailingSeparator(std::string& path) {
    if (path.empty() || IsPathSeparator(path.back())) return;
    path.push_back(kPathSeparator);
}

std::string& AppendToPath(std::string& path, const char* name) {
    AddTrailingSeparator(path);
    if (name) path.append(name);
    return path;
}

std::string CombinePath(std::string path, const char* name) {
    AppendToPath(path, name);
    return path;
}

std::string RemoveTrailingSeparator(const std::string& path) {
    if (path.size() <= 1 || !IsPathSeparator(path.back())) return path;
    if (path.size() == 3 && path[1] == ':') return path;
    return path.substr(0, path.size() - 1);
}

void TrimBlanks(std::string& text) {
    const char* blanks = " \t";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    std::size_t last = text.find_last_not_of(blanks);
    text.erase(last + 1);
    text.erase(0, first);
}

int FindLastSeparator(const char* path) {
    if (!path) return -1;
    int found = -1;
    for (int i = 0; path[i] != '\0'; ++i) {
        if (IsPathSeparator(path[i]) || path[i] == ':') found = i;
    }
    return found;
}

std::string GetFolderPart(const char* path, bool withSeparator) {
    int at = FindLastSeparator(path);
    if (at < 0) return {};
    return std::string(path, static_cast<std::size_t>(at) + (withSeparator ? 1 : 0));
}

std::string GetFileNamePart(const std::string& path) {
    int at = FindLastSeparator(path.c_str());
    return at < 0 ? path : path.substr(static_cast<std::size_t>(at) + 1);
}

bool IsInvalidFileNameChar(char c) noexcept {
    return c != '\0' && std::strchr("\\/:*?\"<>|", c) != nullptr;
}

std::string MakeValidFileName(const char* name) {
    std::string valid = name ? name : "";
    for (char& c : valid) {
        if (IsInvalidFileNameChar(c)) c = '_';
    }
    return valid;
}

}  // namespace vrexlog
