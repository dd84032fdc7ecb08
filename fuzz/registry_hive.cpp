// The hive parser on arbitrary file bytes, through the registry's entry points.
//
// Whatever the file holds: reads and writes never crash; a hive that does not parse is reported
// as ERROR_BADDB by reads and writes alike and stays byte for byte as it was; a hive that parses
// survives a write and its removal unchanged (the rewritten file means what the old one meant).
// The checker agrees with the reader: it finds a problem exactly in the hives that do not parse,
// and the first problem it names is the one the text of ERROR_BADDB names.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "vrex/registry.h"
#include "vrex/registry_check.h"
#include "vrex/status_text.h"

namespace {

std::string HivePath() {
    static const std::string path = [] {
        char pattern[] = "/tmp/vrex-fuzz-XXXXXX";
        if (!mkdtemp(pattern)) abort();
        std::string hive = std::string(pattern) + "/registry.reg";
        setenv("VREX_REGISTRY", hive.c_str(), 1);
        return hive;
    }();
    return path;
}

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every key and value under `key`, in enumeration order; false when a call fails.
bool Dump(HKEY key, int depth, int* budget, std::string* out, LSTATUS* status) {
    for (DWORD i = 0;; ++i) {
        std::string name(16384 * 2 + 1, '\0');
        auto nameSize = static_cast<DWORD>(name.size());
        DWORD type = 0;
        DWORD dataSize = 0;
        *status = RegEnumValueA(key, i, name.data(), &nameSize, nullptr, &type, nullptr, &dataSize);
        if (*status == ERROR_NO_MORE_ITEMS) break;
        if (*status != ERROR_SUCCESS) return false;
        std::string data(dataSize, '\0');
        name.resize(nameSize);
        *status = RegQueryValueExA(key, name.c_str(), nullptr, &type,
                                   reinterpret_cast<BYTE*>(data.data()), &dataSize);
        if (*status != ERROR_SUCCESS) return false;
        *out += "v " + name + " " + std::to_string(type) + " " + data + "\n";
    }
    for (DWORD i = 0; depth < 600 && --*budget > 0; ++i) {
        std::string name(1024, '\0');
        auto nameSize = static_cast<DWORD>(name.size());
        *status = RegEnumKeyExA(key, i, name.data(), &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (*status == ERROR_NO_MORE_ITEMS) break;
        if (*status != ERROR_SUCCESS) return false;
        name.resize(nameSize);
        *out += "k " + name + "\n";
        HKEY sub = nullptr;
        *status = RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, &sub);
        if (*status != ERROR_SUCCESS) return false;
        bool ok = Dump(sub, depth + 1, budget, out, status);
        RegCloseKey(sub);
        if (!ok) return false;
        *out += "end\n";
    }
    *status = ERROR_SUCCESS;
    return true;
}

LSTATUS DumpAll(std::string* out) {
    out->clear();
    int budget = 20000;
    LSTATUS status = ERROR_SUCCESS;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS}) {
        if (!Dump(root, 0, &budget, out, &status)) return status;
    }
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string hive = HivePath();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(hive, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string before;
    LSTATUS status = DumpAll(&before);
    // Bytes the reader refuses before parsing (over 64 MiB) cannot come from the fuzzer.
    const auto problems = vrex::CheckRegistryText(bytes);
    if (problems.empty() != (status != ERROR_BADDB)) abort();
    if (!problems.empty() && vrex::LastRegistryProblem() != hive + " line " +
                                                                std::to_string(problems[0].line) +
                                                                ": " + problems[0].reason)
        abort();
    if (status == ERROR_BADDB) {
        if (RegSetValueA(HKEY_USERS, "zz-fuzz", REG_SZ, "x", 0) != ERROR_BADDB) abort();
        if (FileBytes(hive) != bytes) abort();
        return 0;
    }
    if (status != ERROR_SUCCESS) return 0;  // a key name too long for the dump's buffer, say

    HKEY marker = nullptr;
    if (RegOpenKeyExA(HKEY_USERS, "zz-fuzz", 0, KEY_READ, &marker) == ERROR_SUCCESS) {
        RegCloseKey(marker);
        return 0;  // the file already holds the key this check adds and removes
    }
    if (RegSetValueA(HKEY_USERS, "zz-fuzz", REG_SZ, "x", 0) != ERROR_SUCCESS) abort();
    if (RegDeleteTreeA(HKEY_USERS, "zz-fuzz") != ERROR_SUCCESS) abort();
    std::string after;
    if (DumpAll(&after) != ERROR_SUCCESS || after != before) abort();
    return 0;
}
