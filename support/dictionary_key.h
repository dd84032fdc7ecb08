// A dictionary id as the component knows it: the 8-bit text by which the open logs are matched
// and the log file is named.
#pragma once

#include <string>

#include "vrex/base.h"
#include "vrex/hresult.h"

namespace vrexlog {

// The id up to its first zero character, converted to the ANSI code page (a null id is empty).
// S_OK, or E_OUTOFMEMORY with `*key` unchanged.
HRESULT DictionaryKey(const OLECHAR* id, std::string* key) noexcept;

}  // namespace vrexlog
