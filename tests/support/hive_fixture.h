// A private hive file per test, and small readers over the registry's C entry points.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/test_support.h"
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

    std::string HiveText() const { return ReadFileBytes(hive_); }
    void WriteHive(const std::string& text) const { WriteFileBytes(hive_, text); }

    TempDir dir_;
    std::string hive_;

  private:
    std::optional<std::string> saved_;
};

// An open key that closes itself.
class Key {
  public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    HKEY* Put() { return &key_; }
    HKEY Get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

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

// Reads the value at `path` under HKEY_LOCAL_MACHINE, opening and closing the key.
inline ReadResult ReadMachineValue(const char* path, const char* name) {
    Key key;
    ReadResult result;
    result.status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key.Put());
    if (result.status != ERROR_SUCCESS) return result;
    return ReadValue(key.Get(), name);
}

}  // namespace vrex_test
