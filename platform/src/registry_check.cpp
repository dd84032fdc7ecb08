/*
 * Runs the hive parser over a text and returns its problems.
 */
#include "vrex/registry_check.h"

#include "registry_hive.h"

namespace vrex {

std::vector<RegistryProblem> CheckRegistryText(std::string_view text) {
    return reg::FindHiveProblems(text);
}

}  // namespace vrex
