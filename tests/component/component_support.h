// What the component tests share: a private hive per test, readers of the entries a
// registration wrote, and running the programs that a person would run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "vrex/guid.h"
#include "vrex/registry.h"

namespace vrex_component {

// Points VREX_REGISTRY at "<temp>/registry.reg" for one test, and back afterwards.
class PrivateHive : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = std::getenv("VREX_REGISTRY")) saved_ = old;
        hive_ = dir_.File("registry.reg");
        ::setenv("VREX_REGISTRY", hive_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            ::setenv("VREX_REGISTRY", saved_->c_str(), 1);
        else
            ::unsetenv("VREX_REGISTRY");
    }

    vrex_test::TempDir dir_;
    std::string hive_;

  private:
    std::optional<std::string> saved_;
};

// The braced text form of a GUID, as registry keys and values hold it.
std::string GuidText(const GUID& guid);

bool KeyExists(HKEY root, const std::string& path);
// A text value (null name: the default value); nothing when the key or value is missing or the
// value is not text.
std::optional<std::string> ReadText(HKEY root, const std::string& path, const char* name);
std::vector<std::string> SubkeyNames(HKEY root, const std::string& path);
std::vector<std::string> ValueNames(HKEY root, const std::string& path);
// Creates the key and sets a text value on it; false on any failure.
bool WriteText(HKEY root, const std::string& path, const char* name, const std::string& text);

// The absolute path of a file, links resolved.
std::string RealPath(const std::string& path);

struct ProgramRun {
    int status = -1;     // the exit status, or 128 + signal
    std::string output;  // standard output and standard error, interleaved
};
// Runs a program with the current environment and waits for it.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace vrex_component
