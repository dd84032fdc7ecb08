// A private hive file per test, and small readers and writers over the registry's C entry points.
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testlib/test_support.h"
#include "vrex/registry.h"

namespace vrex_test {

// Points VREX_REGISTRY at "<temp>/registry.reg" for the test and restores it afterwards.
class HiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = std::getenv("VREX_REGISTRY")) saved_ = old;
        hive_ = dir_.File("registry.reg");
        ::setenv("VREX_REGISTRY", hive_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("VREX_REGISTRY", saved_->c_str(), 1);
        } else {
            ::unsetenv("VREX_REGISTRY");
        }
    }

    // The hive file's bytes; empty when it does not exist.
    std::string HiveText() const { return ReadFileBytes(hive_); }
    void WriteHive(const std::string& text) const { WriteFileBytes(hive_, text); }

    TempDir dir_;
    std::string hive_;

  private:
    std::optional<std::string> saved_;
};

// Opens of the hive file and renames onto its name, as inotify(7) sees them in its folder.
class HiveWatch {
  public:
    HiveWatch(const std::string& folder, std::string name)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_MOVED_TO), 0);
    }
    ~HiveWatch() { ::close(fd_); }

    // The events since the last call.
    void Take(int* opens, int* renames) {
        *opens = *renames = 0;
        alignas(inotify_event) char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->len > 0 && name_ == event->name) {
                    if (event->mask & IN_OPEN) ++*opens;
                    if (event->mask & IN_MOVED_TO) ++*renames;
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

  private:
    int fd_;
    std::string name_;
};

using Key = vrex::RegKey;

// The braced text form of a GUID, as registry keys and values hold it.
inline std::string GuidText(REFGUID guid) {
    OLECHAR text[39];
    StringFromGUID2(guid, text, 39);
    return std::string(text, text + 38);
}

inline LSTATUS CreateKey(HKEY parent, const char* path, Key* key, DWORD* disposition = nullptr) {
    return RegCreateKeyExA(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key->Put(),
                           disposition);
}

inline LSTATUS SetString(HKEY key, const char* name, const std::string& text) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
}

inline LSTATUS SetBytes(HKEY key, const char* name, DWORD type, const std::string& bytes) {
    return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
}

// Creates the key and sets a text value on it; false on any failure.
inline bool WriteText(HKEY root, const std::string& path, const char* name,
                      const std::string& text) {
    Key key;
    return CreateKey(root, path.c_str(), &key) == ERROR_SUCCESS &&
           SetString(key.Get(), name, text) == ERROR_SUCCESS;
}

struct ReadResult {
    LSTATUS status = -1;
    DWORD type = 0xFFFFFFFF;
    std::string bytes;
};

// Reads a value the way careful callers do: the size first, then the bytes.
inline ReadResult ReadValue(HKEY key, const char* name) {
    ReadResult result;
    DWORD size = 0;
    result.status = RegQueryValueExA(key, name, nullptr, &result.type, nullptr, &size);
    if (result.status != ERROR_SUCCESS) return result;
    result.bytes.assign(size, '\xCC');
    result.status = RegQueryValueExA(key, name, nullptr, &result.type,
                                     reinterpret_cast<BYTE*>(result.bytes.data()), &size);
    result.bytes.resize(size);
    return result;
}

// Reads the value at `path` under `root`, opening and closing the key.
inline ReadResult ReadValue(HKEY root, const std::string& path, const char* name) {
    Key key;
    ReadResult result;
    result.status = RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, key.Put());
    if (result.status != ERROR_SUCCESS) return result;
    return ReadValue(key.Get(), name);
}

inline ReadResult ReadMachineValue(const char* path, const char* name) {
    return ReadValue(HKEY_LOCAL_MACHINE, path, name);
}

// A value's type and bytes, or nullopt when the key or the value is missing.
struct RawValue {
    DWORD type = 0;
    std::string bytes;
};
inline std::optional<RawValue> ReadRaw(HKEY root, const std::string& path, const char* name) {
    ReadResult read = ReadValue(root, path, name);
    if (read.status != ERROR_SUCCESS) return std::nullopt;
    return RawValue{read.type, std::move(read.bytes)};
}

// A REG_SZ value's text up to its terminator (null name: the default value), or nullopt when
// the key or the value is missing or the value is not text.
inline std::optional<std::string> ReadText(HKEY root, const std::string& path,
                                           const char* name = nullptr) {
    auto raw = ReadRaw(root, path, name);
    if (!raw || raw->type != REG_SZ) return std::nullopt;
    std::string text = raw->bytes;
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

inline bool KeyExists(HKEY root, const std::string& path) {
    Key key;
    return RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, key.Put()) == ERROR_SUCCESS;
}

inline std::vector<std::string> SubkeyNames(HKEY root, const std::string& path) {
    std::vector<std::string> names;
    Key key;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, key.Put()) != ERROR_SUCCESS) return names;
    for (DWORD i = 0; i < 10000; ++i) {
        char name[256];
        DWORD size = sizeof name;
        if (RegEnumKeyExA(key.Get(), i, name, &size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(name, size);
    }
    return names;
}

inline std::vector<std::string> ValueNames(HKEY root, const std::string& path) {
    std::vector<std::string> names;
    Key key;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, key.Put()) != ERROR_SUCCESS) return names;
    for (DWORD i = 0; i < 10000; ++i) {
        char name[16384];
        DWORD size = sizeof name;
        if (RegEnumValueA(key.Get(), i, name, &size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(name, size);
    }
    return names;
}

}  // namespace vrex_test
