// vrexreg: reads and writes text values of the registry hive through the platform's registry
// entry points, so a change takes the writers' lock and replaces the hive whole, as every other
// writer does. An installer's script sets the log root with it; a text editor or sed on the
// hive would race with those writers and could lose their changes.
//
//   vrexreg check [FILE]                 every problem of the hive, with its line and reason
//   vrexreg query KEY [NAME]             the key's values and subkeys, or one value's data
//   vrexreg set KEY NAME DATA [--dword]  make KEY (and the keys above it) and set NAME
//   vrexreg delete KEY [NAME]            remove the value, or the key with all under it
//   vrexreg get KEY NAME                 print the text value NAME of KEY (installers use it)
//
// Exit status: 0 success, 1 bad usage (check: the hive has problems), 2 no such key or value,
// 3 the value is not a text, 4 the registry refused (the message says why, in the platform's
// words for the status).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vrex/codepage.h"
#include "vrex/file.h"
#include "vrex/registry.h"
#include "vrex/registry_check.h"
#include "vrex/status_text.h"

#ifndef VREX_VERSION
#error "the build names the version (VREX_VERSION)"
#endif

namespace {

// Turns one command line into one registry operation and an exit status. main strips --dword,
// checks the command against its argument count, converts key and name from UTF-8 to the ANSI code
// page and splits off the root; then Get, Set, Query or Delete does the work. Check takes its own
// path and reads the hive as plain text. Failed registry calls go through Refused, which picks the
// status, and query passes data through DataText to make it readable. The functions share no
// state: opened keys and names travel as arguments, and these codes travel back to main as
// results.
enum ExitCode { kSuccess = 0, kBadUsage = 1, kMissing = 2, kNotText = 3, kRegistryFailed = 4 };

// The stream is a parameter because --help is an answer and goes to stdout, while a wrong call
// gets the same lines on stderr, away from output that a script captures.
void PrintUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: vrexreg check [FILE]\n"
                 "       vrexreg query KEY [NAME]\n"
                 "       vrexreg set KEY NAME DATA [--dword]\n"
                 "       vrexreg delete KEY [NAME]\n"
                 "       vrexreg get KEY NAME\n");
}

void PrintHelp() {
    PrintUsage(stdout);
    std::printf(
        "\n"
        "Checks the registry hive, and reads and writes its values through the platform's\n"
        "registry entry points, so a change takes the writers' lock and replaces the hive\n"
        "whole, as every other writer does. KEY is a full key path that starts with its root:\n"
        "HKEY_LOCAL_MACHINE (HKLM), HKEY_CLASSES_ROOT (HKCR), HKEY_CURRENT_USER (HKCU) or\n"
        "HKEY_USERS (HKU), e.g.\n"
        "  vrexreg set 'HKLM\\SOFTWARE\\Norvale SW\\VREX6\\Folders' CommonAppDataRoot "
        "/var/lib/vrex\n"
        "An empty NAME is the key's default value.\n"
        "\n"
        "  check    report every problem of the hive (or FILE) with its line number\n"
        "  query    list the values and subkeys of KEY, or print the data of NAME\n"
        "  set      create the key and the keys above it where missing, and set the value\n"
        "           to the text DATA, or with --dword to the number DATA (decimal or 0x hex)\n"
        "  delete   remove the value NAME, or without NAME the key and everything under it\n"
        "  get      print the text value and a newline (as query, for text values only)\n"
        "  --help   show this text\n"
        "  --version  show the version\n"
        "\n"
        "The registry is the hive file named by the environment variable VREX_REGISTRY\n"
        "(default /etc/vrex/registry.reg). Arguments and output are UTF-8; the hive's texts\n"
        "pass through the ANSI code page (VREX_ACP, default 1252), and a text that it cannot\n"
        "hold is refused rather than stored with '?' in it. A hive that does not parse is\n"
        "never rewritten.\n"
        "\n"
        "Exit status: 0 success, 1 bad usage (check: the hive has problems), 2 no such key\n"
        "or value, 3 the value is not a text, 4 the registry refused the call.\n");
}

// A missing key or value gets its own code, so a script can tell "not there" from a refusal. The
// hive path is printed too, because VREX_REGISTRY may point at another file than the user expects.
// Callers return the result as their own exit status.
int Refused(const char* what, LSTATUS status) {
    std::fprintf(stderr, "vrexreg: %s failed: %s (system error %d)\nRegistry: %s\n", what,
                 vrex::StatusText(static_cast<HRESULT>(status)).c_str(), static_cast<int>(status),
                 vrex::RegistryHivePath().c_str());
    return status == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) ? kMissing : kRegistryFailed;
}

// UTF-8 from the command line into the ANSI code page. False when the text is not UTF-8 or
// the code page cannot hold one of its characters: WideCharToMultiByte would put '?' there.
bool ToAnsi(std::string_view utf8, std::string* ansi) {
    // The conversion calls treat a zero length as an error, yet an empty name is valid input: it
    // means the key's default value.
    if (utf8.empty()) {
        ansi->clear();
        return true;
    }
    const int length = static_cast<int>(utf8.size());
    // The sizing call is also the UTF-8 check: with MB_ERR_INVALID_CHARS a malformed sequence
    // makes it return 0.
    int wideLength =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
    if (wideLength <= 0) return false;
    // This must stay below the check above, so that malformed bytes are refused here too. With a
    // UTF-8 code page the bytes are already right, and WideCharToMultiByte does not accept a
    // used-default pointer for that page.
    if (GetACP() == CP_UTF8) {
        ansi->assign(utf8);
        return true;
    }
    std::u16string wide(static_cast<std::size_t>(wideLength), u'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, wide.data(),
                        wideLength);
    BOOL usedDefault = 0;
    // WC_NO_BEST_FIT_CHARS stops the call from swapping a character for a lookalike, which would
    // change the text without setting usedDefault.
    int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wideLength, nullptr,
                                   0, nullptr, &usedDefault);
    if (size <= 0 || usedDefault) return false;
    // The input length excludes a terminator, so the result has none either; main adds one where a
    // REG_SZ needs it.
    ansi->assign(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wideLength, ansi->data(), size,
                        nullptr, &usedDefault);
    return !usedDefault;
}

// Wraps ToAnsi for command-line arguments: what names the argument in the message, which shows the
// text as it was typed. Callers only have to return kBadUsage.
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
    // Without a backslash, slash is npos and substr takes the whole key, so "HKLM" alone matches a
    // root and yields an empty path, which stands for the root itself.
    const std::string first = key.substr(0, slash);
    for (const Root& r : roots) {
        // The comparison ignores case, so "hklm\SOFTWARE" gives HKEY_LOCAL_MACHINE and the path
        // "SOFTWARE".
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

// Asks for type and size first, so that a value that is not a text is refused before its data is
// read, then reads and prints the text as UTF-8. An empty name reads the default value.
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
        // The extra byte keeps the buffer from being empty: a null data pointer would turn the
        // read into another size query. After ERROR_MORE_DATA, size holds the length now needed,
        // and the next round allocates that.
        data.resize(size + 1);
        size = static_cast<DWORD>(data.size());
        status = RegQueryValueExA(key.Get(), name.c_str(), nullptr, &type, data.data(), &size);
    } while (status == static_cast<LSTATUS>(ERROR_MORE_DATA));
    if (status != ERROR_SUCCESS) return Refused("reading the value", status);
    std::string ansi(reinterpret_cast<const char*>(data.data()), size);
    // The stored length normally counts the terminating NUL, which must not reach the output. A
    // text stored without one is kept whole.
    if (const std::size_t end = ansi.find('\0'); end != std::string::npos) ansi.resize(end);
    const std::string text = vrex::WideToUtf8(vrex::AnsiToWide(ansi));
    std::printf("%s\n", text.c_str());
    // Output may still sit in the buffer, so only the flush shows a failed write, such as one to a
    // full disk.
    return std::fflush(stdout) == 0 ? kSuccess : kRegistryFailed;
}

// Writes data byte for byte under the given type, so the caller must supply the finished form: a
// REG_SZ with its NUL, a REG_DWORD as four little-endian bytes.
int Set(HKEY root, const std::string& path, const std::string& name, DWORD type,
        const std::string& data) {
    vrex::RegKey key;
    // Opens the key when it exists and otherwise creates it with its missing parents, so set needs
    // no separate existence test.
    LSTATUS status = RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                     key.Put(), nullptr);
    if (status != ERROR_SUCCESS) return Refused("creating the key", status);
    status =
        RegSetValueExA(key.Get(), name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size()));
    if (status != ERROR_SUCCESS) return Refused("writing the value", status);
    return kSuccess;
}

// A value's data for people: texts as UTF-8 (a list one item a line), a DWORD in decimal,
// anything else as hex bytes.
std::string DataText(DWORD type, const std::vector<BYTE>& data, DWORD size) {
    // The buffer is allocated larger than the value, so size and not data.size() marks where the
    // value ends.
    const std::string bytes(reinterpret_cast<const char*>(data.data()), size);
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        std::string ansi = bytes;
        if (const std::size_t end = ansi.find('\0'); end != std::string::npos) ansi.resize(end);
        return vrex::WideToUtf8(vrex::AnsiToWide(ansi));
    }
    if (type == REG_MULTI_SZ) {
        std::string out;
        std::size_t at = 0;
        // An empty item ends the list: the bytes of "a", NUL, "b", NUL, NUL give "a" and "b" on
        // two lines.
        while (at < bytes.size() && bytes[at] != '\0') {
            // The last item may lack its NUL. find then returns npos, which min cuts to the end of
            // the data, and the step past it ends the loop.
            const std::size_t end = std::min(bytes.find('\0', at), bytes.size());
            if (!out.empty()) out += '\n';
            out += vrex::WideToUtf8(vrex::AnsiToWide(bytes.substr(at, end - at)));
            at = end + 1;
        }
        return out;
    }
    // A REG_DWORD of another length is not read as a number, since data[3] might lie outside it;
    // it falls through to the hex form.
    if (type == REG_DWORD && size == 4) {
        // Built byte by byte, so the result does not depend on the machine's byte order: 2a 00 00
        // 00 gives 42. DwordData is the inverse.
        const DWORD v = static_cast<DWORD>(data[0]) | (static_cast<DWORD>(data[1]) << 8) |
                        (static_cast<DWORD>(data[2]) << 16) | (static_cast<DWORD>(data[3]) << 24);
        char text[32];
        std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(v));
        return text;
    }
    std::string out;
    // Room for the longest piece, a comma and two digits, plus the NUL. Bytes 01 and ff come out
    // as "01,ff", and empty data as an empty string.
    char hex[4];
    for (DWORD i = 0; i < size; ++i) {
        std::snprintf(hex, sizeof hex, i ? ",%02x" : "%02x", data[i]);
        out += hex;
    }
    return out;
}

// The default also takes in types that have no case here, so a printed REG_NONE does not prove
// that the stored type is REG_NONE.
const char* TypeName(DWORD type) {
    switch (type) {
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case REG_QWORD:
            return "REG_QWORD";
        default:
            return "REG_NONE";
    }
}

// Prints the data of one value of any type, without its name or type. A list therefore spreads
// over several lines here, unlike in QueryKey.
int QueryValue(HKEY key, const std::string& name) {
    DWORD type = REG_NONE, size = 0;
    LSTATUS status = RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size);
    std::vector<BYTE> data;
    // The size query enters the loop with ERROR_SUCCESS, and ERROR_MORE_DATA brings it round again
    // with the new size. Type is fetched anew on each read, so DataText gets the type that belongs
    // to the bytes.
    while (status == ERROR_SUCCESS || status == static_cast<LSTATUS>(ERROR_MORE_DATA)) {
        data.resize(size + 1);
        size = static_cast<DWORD>(data.size());
        status = RegQueryValueExA(key, name.c_str(), nullptr, &type, data.data(), &size);
        if (status == ERROR_SUCCESS) break;
    }
    if (status != ERROR_SUCCESS) return Refused("reading the value", status);
    std::printf("%s\n", DataText(type, data, size).c_str());
    return std::fflush(stdout) == 0 ? kSuccess : kRegistryFailed;
}

// Every value of the key ("name" = TYPE data) and then its subkeys ([name]).
int QueryKey(HKEY key) {
    for (DWORD index = 0;; ++index) {
        // Value names can have up to 16383 characters, so this holds the longest one and its NUL.
        char name[16384];
        DWORD nameSize = sizeof name, type = REG_NONE, size = 0;
        LSTATUS status = RegEnumValueA(key, index, name, &nameSize, nullptr, &type, nullptr, &size);
        if (status == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
        if (status != ERROR_SUCCESS) return Refused("listing the values", status);
        std::vector<BYTE> data(size + 1);
        // The first call replaced nameSize with the length of the name, without its NUL. Unless it
        // is reset, the second call would find the buffer one byte too small.
        nameSize = sizeof name;
        size = static_cast<DWORD>(data.size());
        status = RegEnumValueA(key, index, name, &nameSize, nullptr, &type, data.data(), &size);
        if (status != ERROR_SUCCESS) return Refused("reading the values", status);
        const std::string shown = vrex::WideToUtf8(vrex::AnsiToWide(std::string(name, nameSize)));
        std::string text = DataText(type, data, size);
        // Keeps each value on one line: a line break in the data is shown as a backslash and an n.
        // The step of 2 moves past both inserted characters.
        for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
            text.replace(at, 1, "\\n");
        // An unnamed value is the default one and is shown as @, as in .reg files. The temporary
        // string lives until printf returns, so its c_str() stays valid.
        std::printf("%s = %s %s\n", shown.empty() ? "@" : ("\"" + shown + "\"").c_str(),
                    TypeName(type), text.c_str());
    }
    for (DWORD index = 0;; ++index) {
        char name[16384];
        // In and out again: the capacity goes in and the length comes out, so it is set afresh for
        // each subkey.
        DWORD nameSize = sizeof name;
        LSTATUS status =
            RegEnumKeyExA(key, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (status == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
        if (status != ERROR_SUCCESS) return Refused("listing the subkeys", status);
        std::printf("[%s]\n",
                    vrex::WideToUtf8(vrex::AnsiToWide(std::string(name, nameSize))).c_str());
    }
    return std::fflush(stdout) == 0 ? kSuccess : kRegistryFailed;
}

// A null name lists the whole key, while a pointer to an empty string reads the default value.
// "query KEY" and "query KEY ''" therefore differ.
int Query(HKEY root, const std::string& path, const std::string* name) {
    vrex::RegKey key;
    // KEY_READ covers both reading values and enumerating subkeys, which QueryKey needs.
    LSTATUS status = RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, key.Put());
    if (status != ERROR_SUCCESS) return Refused("opening the key", status);
    return name ? QueryValue(key.Get(), *name) : QueryKey(key.Get());
}

// As in Query, a null name means the key itself, here with everything under it, and an empty one
// means the default value.
int Delete(HKEY root, const std::string& path, const std::string* name) {
    if (!name) {
        // RegDeleteTreeA with an empty path would clear everything below the root. A path of
        // backslashes alone names the root as well, so "HKLM", "HKLM\" and "HKLM\\" are all
        // refused before any call.
        if (path.find_first_not_of('\\') == std::string::npos) {
            std::fprintf(stderr, "vrexreg: a registry root cannot be deleted\n");
            return kBadUsage;
        }
        const LSTATUS status = RegDeleteTreeA(root, path.c_str());
        return status == ERROR_SUCCESS ? kSuccess : Refused("deleting the key", status);
    }
    vrex::RegKey key;
    LSTATUS status = RegOpenKeyExA(root, path.c_str(), 0, KEY_SET_VALUE, key.Put());
    if (status != ERROR_SUCCESS) return Refused("opening the key", status);
    status = RegDeleteValueA(key.Get(), name->c_str());
    return status == ERROR_SUCCESS ? kSuccess : Refused("deleting the value", status);
}

// Every problem of the hive with its line number; the hive is only read.
int Check(const char* utf8Path) {
    std::string path;
    if (utf8Path) {
        // The file call takes ANSI text, while messages show the name as typed, hence the separate
        // path and shown.
        if (!Ansi("file", utf8Path, &path)) return kBadUsage;
    } else {
        path = vrex::RegistryHivePath();
    }
    const std::string shown = utf8Path ? utf8Path : path;
    vrex::File file;
    // Sharing read, write and delete lets other processes go on writing or replacing the hive
    // while it is being checked.
    DWORD error = file.Open(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    // A missing hive counts as success because the registry treats it as empty, so a system with
    // nothing registered yet passes the check.
    if (error == ERROR_FILE_NOT_FOUND) {
        std::printf("%s: no such file; the registry reads it as an empty hive\n", shown.c_str());
        return kSuccess;
    }
    std::int64_t size = 0;
    // Each step runs only while error is still 0, so the first failure is the one reported below.
    if (error == 0) error = file.GetSize(&size);
    std::string text;
    if (error == 0) {
        text.resize(static_cast<std::size_t>(size));
        std::size_t got = 0;
        error = file.ReadAt(0, text.data(), text.size(), &got);
        // The read may deliver fewer bytes than the size promised; without the cut, the zero bytes
        // left at the end would be checked as hive text.
        text.resize(got);
    }
    if (error != 0) {
        std::fprintf(stderr, "vrexreg: %s cannot be read: %s\n", shown.c_str(),
                     vrex::StatusText(static_cast<HRESULT>(error)).c_str());
        return kRegistryFailed;
    }
    const std::vector<vrex::RegistryProblem> problems = vrex::CheckRegistryText(text);
    for (const vrex::RegistryProblem& problem : problems) {
        std::printf("%s:%zu: %s\n", shown.c_str(), problem.line, problem.reason.c_str());
    }
    if (problems.empty()) std::printf("%s: ok\n", shown.c_str());
    if (std::fflush(stdout) != 0) return kRegistryFailed;
    // Problems give status 1, the same number as bad usage; a hive that cannot be read gives 4
    // instead.
    return problems.empty() ? kSuccess : kBadUsage;
}

// "42" or "0x2a" as the four little-endian bytes of a REG_DWORD.
bool DwordData(const char* text, std::string* data) {
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would make
    // a good number look wrong.
    errno = 0;
    // Base 0 takes the base from the prefix: "42" and "0x2a" both give 42, and a leading 0 means
    // octal, so "010" gives 8.
    const unsigned long long v = std::strtoull(text, &end, 0);
    // An empty text would otherwise pass as 0, and *end catches trailing characters as in "42x".
    // strtoull also accepts a minus sign and wraps: "-18446744073709551615" would come out as 1,
    // within range.
    if (!*text || *end || errno != 0 || v > 0xFFFFFFFFull || *text == '-') {
        std::fprintf(stderr, "vrexreg: \"%s\" is no 32-bit number\n", text);
        return false;
    }
    data->clear();
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) data->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return true;
}

}  // namespace

// The order matters: the argument count is settled before any argument is used, and everything is
// converted and parsed before a registry call, so a wrong command line changes nothing.
int main(int argc, char** argv) {
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        PrintHelp();
        return kSuccess;
    }
    if (argc == 2 && !std::strcmp(argv[1], "--version")) {
        std::printf("vrexreg (VrexLog) %s\n", VREX_VERSION);
        return kSuccess;
    }
    std::vector<const char*> args(argv + 1, argv + argc);
    bool dword = false;
    // --dword may stand anywhere. Removing it here lets the code below count and index the
    // remaining arguments by fixed position. erase returns the next element, so only the other
    // branch advances.
    for (auto it = args.begin(); it != args.end();) {
        if (!std::strcmp(*it, "--dword")) {
            dword = true;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    const std::string command = args.empty() ? "" : args[0];
    // The count includes the command itself, so "get KEY NAME" has n == 3.
    const std::size_t n = args.size();
    // check comes first because its argument is a file and must not go through SplitKey. With
    // --dword it falls through to the usage message.
    if (command == "check" && n <= 2 && !dword) return Check(n == 2 ? args[1] : nullptr);
    const bool known = (command == "get" && n == 3) || (command == "set" && n == 4) ||
                       ((command == "query" || command == "delete") && (n == 2 || n == 3));
    if (!known || (dword && command != "set")) {
        PrintUsage(stderr);
        return kBadUsage;
    }
    std::string keyText, name;
    // Conversion comes before SplitKey because the root comparison and the registry calls both
    // take ANSI text.
    if (!Ansi("key", args[1], &keyText) || (n >= 3 && !Ansi("name", args[2], &name)))
        return kBadUsage;
    HKEY root = nullptr;
    std::string path;
    if (!SplitKey(keyText, &root, &path)) return kBadUsage;
    if (command == "get") return Get(root, path, name);
    // The count, not the content, decides whether a name was given: an empty third argument still
    // selects the default value.
    if (command == "query") return Query(root, path, n == 3 ? &name : nullptr);
    if (command == "delete") return Delete(root, path, n == 3 ? &name : nullptr);
    std::string data;
    if (dword) {
        if (!DwordData(args[3], &data)) return kBadUsage;
        return Set(root, path, name, REG_DWORD, data);
    }
    if (!Ansi("value", args[3], &data)) return kBadUsage;
    // A REG_SZ is stored with its terminator, and Set passes data.size() as the length, so "abc"
    // is written as 4 bytes. The number branch has already returned, which keeps its data at
    // exactly 4 bytes.
    data.push_back('\0');
    return Set(root, path, name, REG_SZ, data);
}
