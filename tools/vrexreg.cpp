// vrexreg: reads and writes text values of the registry hive through the platform's registry
// entry points, so a change takes the writers' lock and replaces the hive whole, as every other
// writer does. An installer's script sets the log root with it; a text editor or sed on the
// hive would race with those writers and could lose their changes.
//
//   vrexreg get KEY NAME         print the text value NAME of KEY
//   vrexreg set KEY NAME VALUE   make KEY (and the keys above it) and set NAME to the text VALUE
//
// Exit status: 0 success, 1 bad usage, 2 no such key or value, 3 the value is not a text,
// 4 the registry refused (the message names the system error).
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vrex/codepage.h"
#include "vrex/registry.h"

#ifndef VREX_VERSION
#error "the build names the version (VREX_VERSION)"
#endif

namespace {

enum ExitCode { kSuccess = 0, kBadUsage = 1, kMissing = 2, kNotText = 3, kRegistryFailed = 4 };

void PrintUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: vrexreg get KEY NAME\n"
                 "       vrexreg set KEY NAME VALUE\n");
}

void PrintHelp() {
    PrintUsage(stdout);
    std::printf(
        "\n"
        "Reads or writes a text value (REG_SZ) of the registry. KEY is a full key path that\n"
        "starts with its root: HKEY_LOCAL_MACHINE (HKLM), HKEY_CLASSES_ROOT (HKCR),\n"
        "HKEY_CURRENT_USER (HKCU) or HKEY_USERS (HKU), e.g.\n"
        "  vrexreg set 'HKLM\\SOFTWARE\\Norvale SW\\VREX6\\Folders' CommonAppDataRoot "
        "/var/lib/vrex\n"
        "An empty NAME is the key's default value.\n"
        "\n"
        "  get      print the value and a newline\n"
        "  set      create the key and the keys above it where missing, and set the value\n"
        "  --help   show this text\n"
        "  --version  show the version\n"
        "\n"
        "The registry is the hive file named by the environment variable VREX_REGISTRY\n"
        "(default /etc/vrex/registry.reg). Arguments and output are UTF-8; the hive's texts\n"
        "pass through the ANSI code page (VREX_ACP, default 1252), and a text that it cannot\n"
        "hold is refused rather than stored with '?' in it.\n"
        "\n"
        "Exit status: 0 success, 1 bad usage, 2 no such key or value, 3 the value is not a\n"
        "text, 4 the registry refused the call.\n");
}

std::string Meaning(LSTATUS status) {
    switch (status) {
        case ERROR_FILE_NOT_FOUND:
            return "no such key or value";
        case ERROR_ACCESS_DENIED:
            return "access denied: is the registry hive writable by you?";
        case ERROR_INVALID_PARAMETER:
            return "a name is not usable";
        case ERROR_BADDB:
            return "the registry is damaged (the hive file cannot be read as a registry)";
        default:
            return "system error " + std::to_string(status);
    }
}

int Refused(const char* what, LSTATUS status) {
    std::fprintf(stderr, "vrexreg: %s failed: %s (system error %d)\nRegistry: %s\n", what,
                 Meaning(status).c_str(), static_cast<int>(status),
                 vrex::RegistryHivePath().c_str());
    return status == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) ? kMissing : kRegistryFailed;
}

// UTF-8 from the command line into the ANSI code page. False when the text is not UTF-8 or
// the code page cannot hold one of its characters: WideCharToMultiByte would put '?' there.
bool ToAnsi(std::string_view utf8, std::string* ansi) {
    if (utf8.empty()) {
        ansi->clear();
        return true;
    }
    const int length = static_cast<int>(utf8.size());
    int wideLength =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
    if (wideLength <= 0) return false;
    if (GetACP() == CP_UTF8) {
        ansi->assign(utf8);
        return true;
    }
    std::u16string wide(static_cast<std::size_t>(wideLength), u'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, wide.data(),
                        wideLength);
    BOOL usedDefault = 0;
    int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wideLength, nullptr,
                                   0, nullptr, &usedDefault);
    if (size <= 0 || usedDefault) return false;
    ansi->assign(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wideLength, ansi->data(), size,
                        nullptr, &usedDefault);
    return !usedDefault;
}

bool Ansi(const char* what, const char* utf8, std::string* ansi) {
    if (ToAnsi(utf8, ansi)) return true;
    std::fprintf(stderr,
                 "vrexreg: the %s \"%s\" is not UTF-8 or has a character that the ANSI code "
                 "page %u cannot hold\n",
                 what, utf8, static_cast<unsigned>(GetACP()));
    return false;
}

// "HKLM\SOFTWARE\..." into its root and the path below it.
bool SplitKey(const std::string& key, HKEY* root, std::string* path) {
    struct Root {
        const char* name;
        const char* shortName;
        HKEY key;
    };
    const Root roots[] = {{"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE},
                          {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT},
                          {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER},
                          {"HKEY_USERS", "HKU", HKEY_USERS}};
    const std::size_t slash = key.find('\\');
    const std::string first = key.substr(0, slash);
    for (const Root& r : roots) {
        if (lstrcmpiA(first.c_str(), r.name) == 0 || lstrcmpiA(first.c_str(), r.shortName) == 0) {
            *root = r.key;
            *path = slash == std::string::npos ? std::string() : key.substr(slash + 1);
            return true;
        }
    }
    std::fprintf(stderr, "vrexreg: the key \"%s\" does not start with a registry root\n",
                 key.c_str());
    return false;
}

int Get(HKEY root, const std::string& path, const std::string& name) {
    vrex::RegKey key;
    LSTATUS status = RegOpenKeyExA(root, path.c_str(), 0, KEY_QUERY_VALUE, key.Put());
    if (status != ERROR_SUCCESS) return Refused("opening the key", status);
    DWORD type = REG_NONE, size = 0;
    status = RegQueryValueExA(key.Get(), name.c_str(), nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS) return Refused("reading the value", status);
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        std::fprintf(stderr, "vrexreg: the value is not a text (its type is %u)\n",
                     static_cast<unsigned>(type));
        return kNotText;
    }
    // The hive may change between the two calls; ask again while the value grows.
    std::vector<BYTE> data;
    do {
        data.resize(size + 1);
        size = static_cast<DWORD>(data.size());
        status = RegQueryValueExA(key.Get(), name.c_str(), nullptr, &type, data.data(), &size);
    } while (status == static_cast<LSTATUS>(ERROR_MORE_DATA));
    if (status != ERROR_SUCCESS) return Refused("reading the value", status);
    std::string ansi(reinterpret_cast<const char*>(data.data()), size);
    if (const std::size_t end = ansi.find('\0'); end != std::string::npos) ansi.resize(end);
    const std::string text = vrex::WideToUtf8(vrex::AnsiToWide(ansi));
    std::printf("%s\n", text.c_str());
    return std::fflush(stdout) == 0 ? kSuccess : kRegistryFailed;
}

int Set(HKEY root, const std::string& path, const std::string& name, const std::string& value) {
    vrex::RegKey key;
    LSTATUS status = RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                     key.Put(), nullptr);
    if (status != ERROR_SUCCESS) return Refused("creating the key", status);
    status = RegSetValueExA(key.Get(), name.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>(value.size() + 1));
    if (status != ERROR_SUCCESS) return Refused("writing the value", status);
    return kSuccess;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        PrintHelp();
        return kSuccess;
    }
    if (argc == 2 && !std::strcmp(argv[1], "--version")) {
        std::printf("vrexreg (VrexLog) %s\n", VREX_VERSION);
        return kSuccess;
    }
    const bool get = argc == 4 && !std::strcmp(argv[1], "get");
    const bool set = argc == 5 && !std::strcmp(argv[1], "set");
    if (!get && !set) {
        PrintUsage(stderr);
        return kBadUsage;
    }
    std::string keyText, name, value;
    if (!Ansi("key", argv[2], &keyText) || !Ansi("name", argv[3], &name) ||
        (set && !Ansi("value", argv[4], &value)))
        return kBadUsage;
    HKEY root = nullptr;
    std::string path;
    if (!SplitKey(keyText, &root, &path)) return kBadUsage;
    return get ? Get(root, path, name) : Set(root, path, name, value);
}
