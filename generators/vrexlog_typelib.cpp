// Writes VrexLog's type library in its serialized form, the module's resource "TYPELIB" 1; the
// build runs it. `vrexlog_typelib OUTPUT`
#include <cstdio>
#include <exception>

#include "module/type_library.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    try {
        std::vector<BYTE> bytes = vrex::SerializeTypeLib(vrexlog::VrexLogTypeLibrary());
        std::FILE* out = std::fopen(argv[1], "wb");
        if (!out) {
            std::perror(argv[1]);
            return 1;
        }
        bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        ok = std::fclose(out) == 0 && ok;
        if (!ok) {
            std::perror(argv[1]);
            std::remove(argv[1]);
            return 1;
        }
        return 0;
    } catch (const std::exception&) {
        std::fprintf(stderr, "%s: the type library description breaks its rules\n", argv[0]);
        return 1;
    }
}
