// Two small interfaces for tests of objects that answer more than one.
#pragma once

#include "vrex/unknown.h"

namespace vrex_test {

struct IAlpha : IUnknown {
    static constexpr IID kIid = {0x1a2b3c4d, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
    virtual int Alpha() = 0;
};
struct IBeta : IUnknown {
    static constexpr IID kIid = {0x1a2b3c4d, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 9}};
    virtual int Beta() = 0;
};

}  // namespace vrex_test
