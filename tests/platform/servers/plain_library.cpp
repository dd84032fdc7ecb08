// A shared library that loads but is no server: it has none of the server entry points.
extern "C" __attribute__((visibility("default"))) int VrexTestPlainLibrary() {
    return 42;
}
