// Small log file fixtures, built byte by byte apart from the code under test, and helpers for
// byte-array values and for the heap in use.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "storage/posix_log_file.h"
#include "vrex/holders.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VREX_OWN_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VREX_OWN_MALLOC 0
#endif
#endif
#ifndef VREX_OWN_MALLOC
#define VREX_OWN_MALLOC 1
#endif

namespace storage_test {

// Heap bytes in use, the large allocations that glibc maps on their own included (and the
// small chunks its per-thread caches hold, hence some slack in the checks).
inline std::size_t HeapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

inline std::string Le32(std::int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF);
    return s;
}

inline std::string LeDouble(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    return s;
}

// "24 00 FF" -> bytes.
inline std::string FromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

inline std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// One record as the format lays it out. Counts default to the texts' sizes and Length to the
// record's real size; set them to lie.
struct Rec {
    std::int32_t type = 0;
    double date = 36925.5;
    std::string user;
    std::string shortText;
    std::string fullText;
    std::string data;
    unsigned char state = 0xFF;
    std::int64_t length = -1;
    std::int64_t userCount = -1;
    std::int64_t dataSize = -1;

    std::string Bytes() const {
        std::string body;
        body.push_back(static_cast<char>(state));
        body += Le32(type);
        body += LeDouble(date);
        body += Le32(static_cast<std::int32_t>(userCount >= 0 ? userCount : user.size())) + user;
        body += Le32(static_cast<std::int32_t>(shortText.size())) + shortText;
        body += Le32(static_cast<std::int32_t>(fullText.size())) + fullText;
        body += Le32(static_cast<std::int32_t>(dataSize >= 0 ? dataSize : data.size())) + data;
        const auto real = static_cast<std::int32_t>(body.size() + 4);
        return Le32(length >= 0 ? static_cast<std::int32_t>(length) : real) + body;
    }
};

// A real log file opened as the store opens it (created when missing).
inline std::unique_ptr<vrexlog::PosixLogFile> OpenLogFile(const std::string& path) {
    std::unique_ptr<vrexlog::PosixLogFile> file;
    DWORD error = vrexlog::PosixLogFile::Open(path.c_str(), OPEN_EXISTING, &file);
    if (error == ERROR_FILE_NOT_FOUND)
        error = vrexlog::PosixLogFile::Open(path.c_str(), CREATE_NEW, &file);
    return error == 0 ? std::move(file) : nullptr;
}

// A one-dimensional byte array value with the given lower bound.
inline vrex::Variant ByteArray(const std::string& bytes, LONG lowerBound = 0) {
    vrex::Variant value;
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, lowerBound, static_cast<ULONG>(bytes.size()));
    if (!bytes.empty()) {
        void* data = nullptr;
        SafeArrayAccessData(array, &data);
        std::memcpy(data, bytes.data(), bytes.size());
        SafeArrayUnaccessData(array);
    }
    value->vt = VT_ARRAY | VT_UI1;
    value->parray = array;
    return value;
}

// The bytes of a byte-array value ("" for anything else).
inline std::string BytesOf(const VARIANT& value) {
    if (value.vt != (VT_ARRAY | VT_UI1) || !value.parray) return {};
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(value.parray, 1, &lower);
    SafeArrayGetUBound(value.parray, 1, &upper);
    void* data = nullptr;
    SafeArrayAccessData(value.parray, &data);
    std::string out(static_cast<const char*>(data), static_cast<std::size_t>(upper - lower + 1));
    SafeArrayUnaccessData(value.parray);
    return out;
}

inline LONG LowerBoundOf(const VARIANT& value) {
    LONG lower = -1;
    SafeArrayGetLBound(value.parray, 1, &lower);
    return lower;
}

// The copies that the store set aside for the log at `logPath`, sorted by name.
inline std::vector<std::string> DamagedCopies(const std::string& logPath) {
    const std::filesystem::path log(logPath);
    const std::string prefix = log.filename().string() + ".damaged-";
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(log.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Every entry of a folder as "name: what it is", sorted: a link's target, a regular file's mode
// and bytes as hex, or its kind. Two equal listings mean nothing in the folder was changed.
inline std::vector<std::string> FolderEntries(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const fs::file_status status = entry.symlink_status();
        std::string line = entry.path().filename().string() + ": ";
        if (fs::is_symlink(status)) {
            line += "link to " + fs::read_symlink(entry.path()).string();
        } else if (fs::is_regular_file(status)) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.permissions()));
            std::ifstream in(entry.path(), std::ios::binary);
            line += std::string("file ") + mode + " " +
                    ToHex(std::string(std::istreambuf_iterator<char>(in), {}));
        } else {
            line += "kind " + std::to_string(static_cast<int>(status.type()));
        }
        entries.push_back(std::move(line));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace storage_test
