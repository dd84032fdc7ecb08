// The registry's word to the message texts about the last hive that did not parse.
#pragma once

#include <string>

namespace vrex::internal {

// Keeps `problem` ("<path> line N: reason", or empty) as the calling thread's last registry
// problem, which the text of ERROR_BADDB then carries.
void NoteRegistryProblem(std::string problem) noexcept;

}  // namespace vrex::internal
