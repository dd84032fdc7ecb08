// What the component tests share besides the private hive (support/hive_fixture.h): running the
// programs that a person would run.
#pragma once

#include <string>
#include <vector>

namespace vrex_component {

// The absolute path of a file, links resolved.
std::string RealPath(const std::string& path);

struct ProgramRun {
    int status = -1;     // the exit status, or 128 + signal
    std::string output;  // standard output and standard error, interleaved
};
// Runs a program with the current environment and waits for it.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace vrex_component
