// The resource notes of a module on arbitrary bytes, as a note region and inside a module file.
//
// The first byte chooses what the rest is: bit 1 clear, a note region (bit 0: 8-byte alignment,
// else 4), parsed directly and again from a module file built around it, the two giving the same
// resources; bit 1 set, a whole module file. Whatever the bytes: no crash and no read outside
// them; resources found have a type and an id and lie inside the notes; a "TYPELIB" 1 among them
// goes to the type-library parser, as LoadTypeLib sends it.
#include <elf.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vrex/resource.h"
#include "vrex/typelib_data.h"

namespace {

[[noreturn]] void Broken(const char* what, int line) {
    std::fprintf(stderr, "resource_notes.cpp:%d: %s\n", line, what);
    std::abort();
}
#define Require(condition) ((condition) ? (void)0 : Broken(#condition, __LINE__))

std::string g_folder;

std::string ModulePath() {
    static const std::string path = [] {
        char pattern[] = "/tmp/vrex-fuzz-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        g_folder = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(g_folder, ignored);
        });
        return g_folder + "/module.so";
    }();
    return path;
}

void WriteFile(const std::string& path, const std::vector<BYTE>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        std::abort();
    std::fclose(f);
}

// A 64-bit module file holding nothing but one PT_NOTE segment with `notes`.
std::vector<BYTE> ModuleAround(const BYTE* notes, std::size_t size, std::size_t align) {
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = 1;
    Elf64_Phdr ph{};
    ph.p_type = PT_NOTE;
    ph.p_flags = PF_R;
    ph.p_offset = sizeof eh + sizeof ph;
    ph.p_vaddr = ph.p_paddr = ph.p_offset;
    ph.p_filesz = ph.p_memsz = size;
    ph.p_align = align;
    std::vector<BYTE> file(sizeof eh + sizeof ph + size);
    std::memcpy(file.data(), &eh, sizeof eh);
    std::memcpy(file.data() + sizeof eh, &ph, sizeof ph);
    if (size) std::memcpy(file.data() + sizeof eh + sizeof ph, notes, size);
    return file;
}

void CheckViews(const std::vector<vrex::ResourceView>& views, const BYTE* begin, std::size_t size) {
    const BYTE* end = begin + size;
    for (const vrex::ResourceView& v : views) {
        Require(!v.type.empty() && !v.id.empty());
        Require(v.type.find('\0') == std::string::npos && v.id.find('\0') == std::string::npos);
        Require(v.header >= begin && v.data >= v.header + 12);
        Require(v.data <= end && v.size <= static_cast<std::size_t>(end - v.data));
        if (v.type == "TYPELIB" && v.id == "#1") {
            vrex::TypeLibData lib;
            HRESULT hr = vrex::ParseTypeLib(v.data, v.size, &lib);
            Require(hr == S_OK || hr == TYPE_E_UNSUPFORMAT || hr == TYPE_E_INVDATAREAD);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool wholeFile = (data[0] & 2) != 0;
    const std::size_t align = (data[0] & 1) ? 8 : 4;
    // A copy of exactly the bytes, so that a read past them is one past an allocation.
    const std::vector<BYTE> rest(data + 1, data + size);
    const std::string path = ModulePath();

    if (wholeFile) {
        WriteFile(path, rest);
        std::vector<BYTE> notes;
        std::vector<vrex::ResourceView> views;
        DWORD error = vrex::ReadModuleFileResources(path.c_str(), &notes, &views);
        Require(error == ERROR_SUCCESS || error == ERROR_BAD_FORMAT);
        if (error == ERROR_SUCCESS) CheckViews(views, notes.data(), notes.size());
        return 0;
    }

    std::vector<vrex::ResourceView> direct;
    DWORD error = vrex::ParseResourceNotes(rest.data(), rest.size(), align, &direct);
    Require(error == ERROR_SUCCESS || error == ERROR_BAD_FORMAT);
    Require(error == ERROR_SUCCESS || direct.empty());  // a damaged region adds nothing
    if (error == ERROR_SUCCESS) CheckViews(direct, rest.data(), rest.size());

    WriteFile(path, ModuleAround(rest.data(), rest.size(), align));
    std::vector<BYTE> notes;
    std::vector<vrex::ResourceView> fromFile;
    DWORD fileError = vrex::ReadModuleFileResources(path.c_str(), &notes, &fromFile);
    Require(fileError == error);
    Require(fromFile.size() == direct.size());
    for (std::size_t i = 0; i < direct.size(); ++i) {
        const vrex::ResourceView& a = direct[i];
        const vrex::ResourceView& b = fromFile[i];
        Require(a.type == b.type && a.id == b.id && a.size == b.size);
        Require(a.data - rest.data() == b.data - notes.data());
        Require(a.header - rest.data() == b.header - notes.data());
    }
    return 0;
}
