// A short tour of the platform layer that the change-log component is built on.
#include <cstdio>
#include <string>

#include "vrex/guid.h"

int main() {
    const GUID g = {0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
    OLECHAR text[39];
    StringFromGUID2(g, text, 39);
    std::string narrow(text, text + 38);
    std::printf("GUID text form: %s\n", narrow.c_str());
    return 0;
}
