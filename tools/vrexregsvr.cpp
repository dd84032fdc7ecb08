// vrexregsvr: registers or unregisters a self-registering in-process server library, as the
// platform's regsvr32 does: load the library, find its DllRegisterServer (or
// DllUnregisterServer), call it, report.
//
// Exit status, one per step that can fail:
//   0 success, 1 bad usage, 2 initialisation failed, 3 the library did not load,
//   4 the entry point is missing, 5 the entry point returned a failure (--purge: the registry
//   refused), 6 --purge found nothing to purge.
//
// --purge CLSID removes the registration of a class whose library file is gone, which neither
// -u (it needs the library) nor a new registration can clear.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vrex/activation.h"
#include "vrex/codepage.h"
#include "vrex/file.h"
#include "vrex/module.h"
#include "vrex/registry.h"
#include "vrex/registry_batch.h"
#include "vrex/status_text.h"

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
    kEntryFailed = 5,
    kNothingToPurge = 6
};

constexpr const char* kDefaultRegistry = "/etc/vrex/registry.reg";

const char* RegistryPath() {
    const char* path = std::getenv("VREX_REGISTRY");
    return path && *path ? path : kDefaultRegistry;
}

void PrintUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: vrexregsvr [-u] [-s] <library>\n"
                 "       vrexregsvr [-s] --purge <CLSID>\n");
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
        "  --purge CLSID  remove the registration of a class whose library file is gone:\n"
        "          its class key, its ProgIDs and its type library where that file is gone too\n"
        "  --help  show this text\n"
        "  --version  show the version\n"
        "\n"
        "The registry is the hive file named by the environment variable VREX_REGISTRY\n"
        "(default %s). Registering machine-wide usually needs the rights to write that file.\n"
        "A library named without a '/' is taken from the current folder when it is there, and\n"
        "otherwise looked for on the system's library search path.\n"
        "\n"
        "Exit status: 0 success, 1 bad usage, 2 initialisation failed, 3 the library did not\n"
        "load, 4 the library lacks the entry point, 5 the entry point reported a failure\n"
        "(--purge: the registry refused), 6 --purge found nothing to purge.\n",
        kDefaultRegistry);
}

// A status code in the platform's words, with a hint where the usual cause is known.
std::string Meaning(HRESULT hr) {
    std::string text = vrex::StatusText(hr);
    if (hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED))
        text += " (access denied: is the registry hive writable by you?)";
    if (hr == HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND))
        text += " (is the registration script built in?)";
    return text;
}

// The text of a key's value (the default value for an empty name); empty when there is none.
std::string ReadText(HKEY root, const std::string& path, const char* name = "") {
    vrex::RegKey key;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_QUERY_VALUE, key.Put()) != ERROR_SUCCESS)
        return {};
    char data[4096];
    DWORD type = REG_NONE, size = sizeof data;
    if (RegQueryValueExA(key.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return {};
    }
    return std::string(data, strnlen(data, size));
}

bool FileIsThere(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Removes what a registration of `clsidText` left behind once its library file is gone: the
// class key, the ProgIDs that name the class, and its type library's versions whose file is
// gone too, with the interfaces described by a library that is wholly gone. A class whose
// library is still there is left alone: unregister it with -u instead.
int Purge(const std::string& clsidText, bool silent) {
    const std::u16string wide(clsidText.begin(), clsidText.end());
    CLSID clsid;
    if (FAILED(CLSIDFromString(wide.c_str(), &clsid))) {
        std::fprintf(stderr, "vrexregsvr: \"%s\" is no class id ({xxxxxxxx-xxxx-...})\n",
                     clsidText.c_str());
        return kBadUsage;
    }
    OLECHAR braced[39];
    StringFromGUID2(clsid, braced, 39);
    const std::string id(braced, braced + 38);
    const std::string classKey = "CLSID\\" + id;
    vrex::RegKey registered;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, classKey.c_str(), 0, KEY_READ, registered.Put()) !=
        ERROR_SUCCESS) {
        std::fprintf(stderr, "vrexregsvr: %s is not registered\nRegistry: %s\n", id.c_str(),
                     RegistryPath());
        return kNothingToPurge;
    }
    registered.Close();
    const std::string library = ReadText(HKEY_CLASSES_ROOT, classKey + "\\InprocServer32");
    if (!library.empty() && FileIsThere(library)) {
        std::fprintf(stderr,
                     "vrexregsvr: %s is registered to \"%s\", which is still there: unregister "
                     "it with vrexregsvr -u \"%s\"\n",
                     id.c_str(), library.c_str(), library.c_str());
        return kNothingToPurge;
    }
    // One replace of the hive for the whole purge, and none when a part of it fails.
    vrex::RegistryBatch batch;
    std::vector<std::string> removed;
    auto remove = [&](const std::string& path) -> LSTATUS {
        const LSTATUS status = RegDeleteTreeA(HKEY_CLASSES_ROOT, path.c_str());
        if (status == ERROR_SUCCESS) removed.push_back("HKEY_CLASSES_ROOT\\" + path);
        return status == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) ? ERROR_SUCCESS : status;
    };
    LSTATUS status = ERROR_SUCCESS;
    for (const char* name : {"ProgID", "VersionIndependentProgID"}) {
        const std::string progId = ReadText(HKEY_CLASSES_ROOT, classKey + "\\" + name);
        // Only a ProgID that still names this class: another may have taken it since.
        if (!progId.empty() &&
            lstrcmpiA(ReadText(HKEY_CLASSES_ROOT, progId + "\\CLSID").c_str(), id.c_str()) == 0 &&
            status == ERROR_SUCCESS)
            status = remove(progId);
    }
    const std::string libid = ReadText(HKEY_CLASSES_ROOT, classKey + "\\TypeLib");
    if (!libid.empty() && status == ERROR_SUCCESS) {
        const std::string libKey = "TypeLib\\" + libid;
        for (const std::string& version : vrex::RegSubkeyNames(HKEY_CLASSES_ROOT, libKey)) {
            bool anyThere = false;
            for (const std::string& lcid :
                 vrex::RegSubkeyNames(HKEY_CLASSES_ROOT, libKey + "\\" + version)) {
                for (const char* platform : {"win32", "win64"}) {
                    const std::string file = ReadText(
                        HKEY_CLASSES_ROOT, libKey + "\\" + version + "\\" + lcid + "\\" + platform);
                    anyThere = anyThere || (!file.empty() && FileIsThere(file));
                }
            }
            if (!anyThere && status == ERROR_SUCCESS) status = remove(libKey + "\\" + version);
        }
        if (status == ERROR_SUCCESS && vrex::RegSubkeyNames(HKEY_CLASSES_ROOT, libKey).empty()) {
            status = remove(libKey);
            for (const std::string& iid : vrex::RegSubkeyNames(HKEY_CLASSES_ROOT, "Interface")) {
                const std::string itf = "Interface\\" + iid;
                if (status == ERROR_SUCCESS &&
                    lstrcmpiA(ReadText(HKEY_CLASSES_ROOT, itf + "\\TypeLib").c_str(),
                              libid.c_str()) == 0)
                    status = remove(itf);
            }
        }
    }
    if (status == ERROR_SUCCESS) status = remove(classKey);
    if (status == ERROR_SUCCESS) status = static_cast<LSTATUS>(batch.Commit());
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "vrexregsvr: purging %s failed with 0x%08X (%s)\nRegistry: %s\n",
                     id.c_str(), static_cast<unsigned>(HRESULT_FROM_WIN32(status)),
                     Meaning(HRESULT_FROM_WIN32(status)).c_str(), RegistryPath());
        return kEntryFailed;
    }
    if (!silent) {
        std::printf("Purged %s (its library \"%s\" is gone):\n", id.c_str(), library.c_str());
        for (const std::string& key : removed) std::printf("  removed %s\n", key.c_str());
        std::printf("Registry: %s\n", RegistryPath());
    }
    return kSuccess;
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
    std::string library, purge;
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
        } else if (!optionsDone && arg == "--purge" && i + 1 < argc && purge.empty()) {
            purge = argv[++i];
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
    if (!purge.empty()) {
        if (!library.empty() || unregister) {
            std::fprintf(stderr, "vrexregsvr: --purge takes a class id and nothing else\n");
            PrintUsage(stderr);
            return kBadUsage;
        }
        return Purge(purge, silent);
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

    {
        // The entry point's writes go to the hive in one replace, and only when it succeeded: a
        // registration that fails half-way leaves the hive as it was.
        vrex::RegistryBatch batch;
        hr = entry();
        if (SUCCEEDED(hr)) {
            if (DWORD status = batch.Commit(); status != ERROR_SUCCESS)
                hr = HRESULT_FROM_WIN32(status);
        }
    }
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
