#include "vrex/task_memory.h"

#include <cstdlib>

void* CoTaskMemAlloc(std::size_t size) noexcept {
    return std::malloc(size ? size : 1);
}

void* CoTaskMemRealloc(void* block, std::size_t size) noexcept {
    return std::realloc(block, size ? size : 1);
}

void CoTaskMemFree(void* block) noexcept {
    std::free(block);
}
