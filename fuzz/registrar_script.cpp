// Registration scripts on arbitrary text, against private hives in a temporary folder (never the
// machine's registry: VREX_REGISTRY is set before anything runs).
//
// Every input is first run against a read-only hive, which the registrar parses completely but
// cannot write: a script that does not parse is refused with a line-numbered reason, one that
// parses is never refused as malformed, and the hive stays byte for byte as it was. A script
// that parsed and is short enough to write quickly then runs for real against an empty writable
// hive: registering it and removing it again never report it as malformed, and a script that
// registered is removed without a failure.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "vrex/registrar.h"

namespace {

[[noreturn]] void Broken(const char* what, int line) {
    std::fprintf(stderr, "registrar_script.cpp:%d: %s\n", line, what);
    std::abort();
}
#define Require(condition) ((condition) ? (void)0 : Broken(#condition, __LINE__))

// Writing a hive replaces the file and syncs it; a memory file system makes that cheap.
constexpr std::size_t kMaxWrittenScript = 1024;

std::string g_folder;
std::string g_hive;

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void ResetHive(mode_t mode) {
    ::chmod(g_hive.c_str(), 0644);
    std::FILE* f = std::fopen(g_hive.c_str(), "wb");
    if (!f) std::abort();
    std::fputs("REGEDIT4\n", f);
    std::fclose(f);
    if (::chmod(g_hive.c_str(), mode) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = "/tmp";
    struct stat st;
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0)
        base = "/dev/shm";
    std::string pattern = std::string(base) + "/vrex-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    g_folder = pattern;
    g_hive = g_folder + "/registry.reg";
    setenv("VREX_REGISTRY", g_hive.c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(g_folder, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view script(reinterpret_cast<const char*>(data), size);
    vrex::Registrar registrar;
    // A path with a quote and a percent sign: replacements are data, never script.
    Require(registrar.AddReplacement("MODULE", "/opt/vrex/it's 100%/libvrexlog.so") == S_OK);
    Require(registrar.AddReplacement("CLSID", "{0B6D1E2A-3C4F-4A5B-8C7D-9E0F1A2B3C4D}") == S_OK);

    ResetHive(0444);
    const std::string before = FileBytes(g_hive);
    std::string why = "not set";
    HRESULT parsed = registrar.StringRegister(script, &why);
    Require(FileBytes(g_hive) == before);
    if (parsed == DISP_E_EXCEPTION) {
        Require(why.rfind("line ", 0) == 0);
        return 0;
    }
    Require(why.empty());
    std::string removeWhy = "not set";
    Require(registrar.StringUnregister(script, &removeWhy) != DISP_E_EXCEPTION);
    Require(removeWhy.empty() && FileBytes(g_hive) == before);

    if (size > kMaxWrittenScript) return 0;
    ResetHive(0644);
    HRESULT registered = registrar.StringRegister(script, &why);
    Require(registered != DISP_E_EXCEPTION);
    HRESULT removed = registrar.StringUnregister(script, &removeWhy);
    Require(removed != DISP_E_EXCEPTION);
    if (registered == S_OK) Require(removed == S_OK);
    return 0;
}
