#include "support/path_helpers.h"

#include <cstdint>
#include <cstring>

#include "vrex/codepage.h"
#include "vrex/file.h"
#include "vrex/holders.h"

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

bool FileExists(const char* path) {
    return path && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

bool EnsureFolder(const char* path) {
    if (!path) return false;
    if (FileExists(path)) return true;
    if (CreateDirectoryA(path, nullptr)) return true;
    // Another process may make it between the test and the creation (several making the first
    // use of a new root at once); what it made is good only if it is a folder.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DeleteFileExclusive(const char* path) {
    return path && DeleteFileExclusiveStatus(path) == S_OK;
}

HRESULT DeleteFileExclusiveStatus(const char* path) {
    if (!path) return E_POINTER;
    // Write access with no sharing succeeds only while no other handle is open on the file;
    // closing the handle then removes it. A final link is refused, not removed.
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // A close that could not remove the file is a failure too, not a deletion.
    if (file != INVALID_HANDLE_VALUE && CloseHandle(file)) return S_OK;
    DWORD error = GetLastError();
    if (error == ERROR_SUCCESS) return E_UNEXPECTED;
    if (error & 0x80000000u) return static_cast<HRESULT>(error);
    return static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu));
}

void GetModuleShortPath(HMODULE module, std::string& path) {
    path.clear();
    // Start where the platform's fixed buffer would, but grow rather than cut a long path.
    std::vector<char> buffer(260);
    DWORD length = 0;
    while (true) {
        auto size = static_cast<DWORD>(buffer.size());
        length = GetModuleFileNameA(module, buffer.data(), size);
        if (length == 0) return;
        if (length < size) break;
        if (buffer.size() >= 65536) return;
        buffer.resize(buffer.size() * 4);
    }
    std::string longPath(buffer.data(), length);
    DWORD needed = GetShortPathNameA(longPath.c_str(), nullptr, 0);
    if (needed > 0) {
        std::vector<char> shortPath(needed);
        DWORD got = GetShortPathNameA(longPath.c_str(), shortPath.data(), needed);
        if (got > 0 && got < needed) {
            path.assign(shortPath.data(), got);
            return;
        }
    }
    path = std::move(longPath);
}

std::string MakeUniqueFileName(const char* folder, const char* name, const char* suffix) {
    std::string base = folder ? folder : "";
    AddTrailingSeparator(base);
    base += MakeValidFileName(name);
    const char* tail = suffix ? suffix : "";
    std::string candidate = base + tail;
    if (!FileExists(candidate.c_str())) return candidate;
    for (std::uint32_t counter = 1; counter != 0; ++counter) {
        candidate = base + "(" + std::to_string(counter) + ")" + tail;
        if (!FileExists(candidate.c_str())) return candidate;
    }
    return {};
}

namespace {

// The number types that are carried as VT_I4 or VT_I2 instead.
VARTYPE NormalizedType(VARTYPE type) {
    switch (type) {
        case VT_R4:
        case VT_R8:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
            return VT_I4;
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
            return VT_I2;
        default:
            return type;
    }
}

// Holds a safe array's data open and releases it on every way out, before the array itself can
// be destroyed (a locked array refuses destruction).
class DataAccess {
  public:
    explicit DataAccess(SAFEARRAY* array) noexcept : array_(array) {
        if (FAILED(SafeArrayAccessData(array_, reinterpret_cast<void**>(&data_)))) data_ = nullptr;
    }
    DataAccess(const DataAccess&) = delete;
    DataAccess& operator=(const DataAccess&) = delete;
    ~DataAccess() {
        if (data_) SafeArrayUnaccessData(array_);
    }
    BSTR* Strings() const noexcept { return data_; }

  private:
    SAFEARRAY* array_;
    BSTR* data_ = nullptr;
};

}  // namespace

HRESULT NormalizeVariant(const VARIANT* source, VARIANT* destination) {
    if (!source || !destination) return E_POINTER;
    const VARIANT* current = source;
    if (source->vt & VT_BYREF) {
        auto referenced = static_cast<VARTYPE>(source->vt & ~VT_BYREF);
        HRESULT hr;
        if (referenced == VT_VARIANT) {
            if (!source->pvarVal) return E_INVALIDARG;
            hr = VariantCopy(destination, source->pvarVal);
        } else {
            hr = VariantChangeType(destination, source, 0, referenced);
        }
        if (FAILED(hr)) return hr;
        current = destination;
    }
    VARTYPE wanted = NormalizedType(current->vt);
    if (wanted != current->vt) return VariantChangeType(destination, current, 0, wanted);
    if (current != destination) return VariantCopy(destination, current);
    return S_OK;
}

HRESULT StringListToSafeArray(SAFEARRAY** array, const std::vector<std::string>& list) {
    if (!array) return E_POINTER;
    if (list.empty()) {
        *array = nullptr;
        return S_OK;
    }
    try {
        if (list.size() > 0x7FFFFFFFu) return E_OUTOFMEMORY;
        vrex::SafeArrayHolder built(
            SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(list.size())));
        if (!built.Get()) return E_OUTOFMEMORY;
        {
            DataAccess access(built.Get());
            if (!access.Strings()) return E_OUTOFMEMORY;
            for (std::size_t i = 0; i < list.size(); ++i) {
                std::u16string text = vrex::AnsiToWide(list[i]);
                access.Strings()[i] =
                    SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
                if (!access.Strings()[i]) return E_OUTOFMEMORY;
            }
        }
        *array = built.Detach();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT SafeArrayToStringList(std::vector<std::string>& list, SAFEARRAY* array) {
    if (!array) return E_POINTER;
    list.clear();
    VARTYPE type = VT_EMPTY;
    if (SafeArrayGetDim(array) != 1) return E_INVALIDARG;
    if (FAILED(SafeArrayGetVartype(array, &type)) || type != VT_BSTR) return E_INVALIDARG;
    try {
        LONG lower = 0;
        LONG upper = 0;
        if (FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
            FAILED(SafeArrayGetUBound(array, 1, &upper))) {
            return E_OUTOFMEMORY;
        }
        // Elements are counted from the first one, whatever the lower bound is.
        std::int64_t count = static_cast<std::int64_t>(upper) - lower + 1;
        DataAccess access(array);
        if (count > 0 && !access.Strings()) return E_OUTOFMEMORY;
        for (std::int64_t i = 0; i < count; ++i) {
            BSTR text = access.Strings()[i];
            UINT length = SysStringLen(text);
            if (length == 0) continue;
            list.push_back(vrex::WideToAnsi(std::u16string_view(text, length)));
        }
        return S_OK;
    } catch (...) {
        list.clear();
        return E_OUTOFMEMORY;
    }
}

}  // namespace vrexlog
