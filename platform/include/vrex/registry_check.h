// Checking a hive's text (vrex/registry.h describes the format) line by line, so that a person
// learns where a hive that does not parse goes wrong and why.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vrex/base.h"

namespace vrex {

struct RegistryProblem {
    std::size_t line;    // 1 for the first line of the file
    std::string reason;  // what is wrong there, in English
};

// Every problem of the hive's bytes, in the order of their lines; empty when the registry would
// read them. After a key line that is not one, the values under it are not reported again.
VREX_API std::vector<RegistryProblem> CheckRegistryText(std::string_view text);

}  // namespace vrex
