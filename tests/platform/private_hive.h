// A private hive file for one test, and small readers for checking what a run wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "vrex/registry.h"

namespace vrex_test {

// Points VREX_REGISTRY at "<temp>/registry.reg" for the test and restores it afterwards.
class PrivateHiveTest : public ::testing::Test {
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
    std::string HiveBytes() const { return ReadFileBytes(hive_); }

    TempDir dir_;
    std::string hive_;

  private:
    std::optional<std::string> saved_;
};

class OpenKey {
  public:
    OpenKey() = default;
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    ~OpenKey() {
        if (key_) RegCloseKey(key_);
    }
    HKEY* Put() { return &key_; }
    HKEY Get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

inline bool KeyExists(HKEY root, const std::string& path) {
    OpenKey key;
    return RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, key.Put()) == 0;
}

// A value's type and bytes, or nullopt when the key or the value is missing.
struct RawValue {
    DWORD type = 0;
    std::string bytes;
};
inline std::optional<RawValue> ReadRaw(HKEY root, const std::string& path, const char* name) {
    OpenKey key;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, key.Put()) != 0) return std::nullopt;
    RawValue value;
    DWORD size = 0;
    if (RegQueryValueExA(key.Get(), name, nullptr, &value.type, nullptr, &size) != 0)
        return std::nullopt;
    value.bytes.resize(size);
    if (RegQueryValueExA(key.Get(), name, nullptr, &value.type,
                         reinterpret_cast<BYTE*>(value.bytes.data()), &size) != 0)
        return std::nullopt;
    value.bytes.resize(size);
    return value;
}

// A REG_SZ value's text without its terminator, or nullopt.
inline std::optional<std::string> ReadText(HKEY root, const std::string& path,
                                           const char* name = nullptr) {
    auto raw = ReadRaw(root, path, name);
    if (!raw || raw->type != REG_SZ) return std::nullopt;
    std::string text = raw->bytes;
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

inline std::vector<std::string> SubkeyNames(HKEY root, const std::string& path) {
    std::vector<std::string> names;
    OpenKey key;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, key.Put()) != 0) return names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD size = sizeof name;
        if (RegEnumKeyExA(key.Get(), i, name, &size, nullptr, nullptr, nullptr, nullptr) != 0)
            break;
        names.emplace_back(name, size);
    }
    return names;
}

inline std::vector<std::string> ValueNames(HKEY root, const std::string& path) {
    std::vector<std::string> names;
    OpenKey key;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, key.Put()) != 0) return names;
    for (DWORD i = 0;; ++i) {
        char name[16384];
        DWORD size = sizeof name;
        if (RegEnumValueA(key.Get(), i, name, &size, nullptr, nullptr, nullptr, nullptr) != 0)
            break;
        names.emplace_back(name, size);
    }
    return names;
}

}  // namespace vrex_test
