// vrexregsvr: registers or unregisters a self-registering in-process server library, as the
// platform's regsvr32 does: load the library, find its DllRegisterServer (or
// DllUnregisterServer), call it, report.
//
// Exit status, one per step that can fail:
//   0 success, 1 bad usage, 2 initialisation failed, 3 the library did not load,
//   4 the entry point is missing, 5 the entry point returned a failure.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vrex/activation.h"
#include "vrex/module.h"

#ifndef VREX_VERSION
#error "the build names the version (VREX_VERSION)"
#endif

namespace {

enum ExitCode {
    kSuccess = 0,
    kBadUsage = 1,
    kInitFailed = 2,
    kLoadFailed = 3,
    kNoEntry = 4,
    kEntryFailed = 5
};

constexpr const char* kDefaultRegistry = "/etc/vrex/registry.reg";

const char* RegistryPath() {
    const char* path = std::getenv("VREX_REGISTRY");
    return path && *path ? path : kDefaultRegistry;
}

void PrintUsage(std::FILE* out) {
    std::fprintf(out, "usage: vrexregsvr [-u] [-s] <library>\n");
}

void PrintHelp() {
    PrintUsage(stdout);
    std::printf(
        "\n"
        "Registers an in-process server library (for instance libvrexlog.so) so that client\n"
        "programs can create its classes by class id: the library is loaded and its\n"
        "DllRegisterServer is called, which writes the library's registration entries (its\n"
        "class keys under HKEY_CLASSES_ROOT\\CLSID, with the library's full path, and its type\n"
        "library) into the registry.\n"
        "\n"
        "  -u      unregister instead: call DllUnregisterServer, which removes those entries\n"
        "  -s      silent: print nothing on success (failures are still reported)\n"
        "  --help  show this text\n"
        "  --version  show the version\n"
        "\n"
        "The registry is the hive file named by the environment variable VREX_REGISTRY\n"
        "(default %s). Registering machine-wide usually needs the rights to write that file.\n"
        "A library named without a '/' is taken from the current folder when it is there, and\n"
        "otherwise looked for on the system's library search path.\n"
        "\n"
        "Exit status: 0 success, 1 bad usage, 2 initialisation failed, 3 the library did not\n"
        "load, 4 the library lacks the entry point, 5 the entry point reported a failure.\n",
        kDefaultRegistry);
}

// What a status code means, in a few words.
std::string Meaning(HRESULT hr) {
    struct Entry {
        std::uint32_t code;
        const char* text;
    };
    static const Entry entries[] = {
        {0x80004001, "not implemented"},
        {0x80004002, "no such interface supported"},
        {0x80004003, "invalid pointer"},
        {0x80004004, "operation aborted"},
        {0x80004005, "unspecified failure"},
        {0x8000FFFF, "catastrophic failure"},
        {0x8007000E, "out of memory"},
        {0x80070057, "one or more arguments are invalid"},
        {0x80070002, "the system cannot find the file specified"},
        {0x80070003, "the system cannot find the path specified"},
        {0x80070005, "access denied: is the registry hive writable by you?"},
        {0x80070020, "the file is in use by another process"},
        {0x80070070, "there is not enough space on the disk"},
        {0x800703F1, "the registry is damaged (the hive file cannot be read as a registry)"},
        {0x800703F2, "a registry key is invalid"},
        {0x800703F3, "the registry hive could not be opened"},
        {0x800703F4, "the registry hive could not be read"},
        {0x800703F5, "the registry hive could not be written"},
        {0x80070714, "the resource data was not found in the library"},
        {0x80070715, "the resource type was not found in the library"},
        {0x80070716,
         "the resource name was not found in the library (is the registration "
         "script built in?)"},
        {0x80020009, "exception occurred (the library's registration script may be malformed)"},
        {0x80040150, "could not read a key from the registry"},
        {0x80040151, "could not write a key to the registry"},
        {0x8002801C, "error accessing the registry for the type library"},
        {0x80028018, "error reading the type library"},
        {0x80028019, "the type library has an unsupported format"},
        {0x8002801D, "the type library is not registered"},
        {0x80029C4A, "error loading the type library"},
    };
    for (const Entry& e : entries)
        if (static_cast<HRESULT>(e.code) == hr) return e.text;
    if ((static_cast<std::uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u)
        return "system error " + std::to_string(static_cast<std::uint32_t>(hr) & 0xFFFFu);
    return "no description known";
}

// The path to hand to the loader: names in the current folder are made absolute, so that the
// path the library registers is the one clients will find.
std::string ResolveLibrary(const std::string& name) {
    bool hasSlash = name.find('/') != std::string::npos;
    if (!hasSlash && ::access(name.c_str(), F_OK) != 0) return name;  // the search path's
    if (!name.empty() && name[0] == '/') return name;
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return name;
    std::string path = std::string(cwd) + "/" + name;
    std::free(cwd);
    return path;
}

// Why the loader refused a file, in its own words.
std::string LoaderReason(const std::string& path) {
    if (void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
        ::dlclose(handle);
        return "the platform could not load it";
    }
    const char* why = ::dlerror();
    return why ? why : "unknown reason";
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false, silent = false;
    std::string library;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!optionsDone && (arg == "--help" || arg == "-h" || arg == "-?")) {
            PrintHelp();
            return kSuccess;
        }
        if (!optionsDone && arg == "--version") {
            std::printf("vrexregsvr (VrexLog) %s\n", VREX_VERSION);
            return kSuccess;
        }
        if (!optionsDone && arg == "--") {
            optionsDone = true;
        } else if (!optionsDone && arg == "-u") {
            unregister = true;
        } else if (!optionsDone && arg == "-s") {
            silent = true;
        } else if (!optionsDone && arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "vrexregsvr: unknown option %s\n", arg.c_str());
            PrintUsage(stderr);
            return kBadUsage;
        } else if (library.empty() && !arg.empty()) {
            library = arg;
        } else {
            std::fprintf(stderr, "vrexregsvr: give exactly one library\n");
            PrintUsage(stderr);
            return kBadUsage;
        }
    }
    if (library.empty()) {
        std::fprintf(stderr, "vrexregsvr: no library given\n");
        PrintUsage(stderr);
        return kBadUsage;
    }

    const char* entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        std::fprintf(stderr, "vrexregsvr: initialisation failed with 0x%08X (%s)\n",
                     static_cast<unsigned>(hr), Meaning(hr).c_str());
        return kInitFailed;
    }

    std::string path = ResolveLibrary(library);
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) {
        std::fprintf(stderr,
                     "vrexregsvr: the library \"%s\" failed to load: %s\n"
                     "Make sure the file exists at that path and is a shared library built for "
                     "this system, and that the libraries it needs can be found.\n",
                     path.c_str(), LoaderReason(path).c_str());
        CoUninitialize();
        return kLoadFailed;
    }

    using EntryPoint = HRESULT (*)();
    auto entry = reinterpret_cast<EntryPoint>(GetProcAddress(module, entryName));
    if (!entry) {
        std::fprintf(stderr,
                     "vrexregsvr: the library \"%s\" was loaded, but the entry point %s was not "
                     "found.\nMake sure that \"%s\" is a server library that registers itself.\n",
                     path.c_str(), entryName, path.c_str());
        FreeLibrary(module);
        CoUninitialize();
        return kNoEntry;
    }

    hr = entry();
    int code = kSuccess;
    if (FAILED(hr)) {
        std::fprintf(stderr,
                     "vrexregsvr: the library \"%s\" was loaded, but %s failed with 0x%08X (%s).\n"
                     "Registry: %s\n",
                     path.c_str(), entryName, static_cast<unsigned>(hr), Meaning(hr).c_str(),
                     RegistryPath());
        code = kEntryFailed;
    } else if (!silent) {
        std::printf("%s in \"%s\" succeeded.\nRegistry: %s\n", entryName, path.c_str(),
                    RegistryPath());
    }
    FreeLibrary(module);
    CoUninitialize();
    return code;
}
