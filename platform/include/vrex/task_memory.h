// The task allocator: memory that one side allocates and the other frees, such as the text that
// ProgIDFromCLSID hands out.
#pragma once

#include "vrex/base.h"

// A size of 0 still gives a valid, freeable pointer; null when memory is short.
VREX_C_API void* CoTaskMemAlloc(std::size_t size) noexcept;
// As realloc: a null block allocates, the old block stays valid when this fails.
VREX_C_API void* CoTaskMemRealloc(void* block, std::size_t size) noexcept;
// Accepts null.
VREX_C_API void CoTaskMemFree(void* block) noexcept;
