// libvrexlog.so read as a file: what it exports and which resources it carries.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "VrexLog.h"
#include "testlib/test_support.h"
#include "vrex/resource.h"
#include "vrex/typelib_data.h"

namespace {

// The names that the file's dynamic symbol table defines and makes visible to other modules.
std::set<std::string> ExportedNames(const std::string& path) {
    const std::string file = vrex_test::ReadFileBytes(path);
    auto at = [&](std::size_t offset, std::size_t size) -> const char* {
        if (offset > file.size() || size > file.size() - offset)
            throw std::runtime_error("truncated ELF file");
        return file.data() + offset;
    };
    Elf64_Ehdr header;
    std::memcpy(&header, at(0, sizeof header), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error("not a 64-bit ELF file");
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (std::size_t i = 0; i < sections.size(); ++i)
        std::memcpy(&sections[i], at(header.e_shoff + i * header.e_shentsize, sizeof(Elf64_Shdr)),
                    sizeof(Elf64_Shdr));
    std::set<std::string> names;
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_type != SHT_DYNSYM) continue;
        const Elf64_Shdr& strings = sections.at(s.sh_link);
        for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, at(s.sh_offset + off, sizeof sym), sizeof sym);
            const int bind = ELF64_ST_BIND(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            if (ELF64_ST_VISIBILITY(sym.st_other) != STV_DEFAULT) continue;
            names.insert(at(strings.sh_offset + sym.st_name, 1));
        }
    }
    return names;
}

TEST(LibraryFile, ExportsExactlyTheFourEntryPoints) {
    EXPECT_EQ(ExportedNames(VREXLOG_LIBRARY),
              (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                     "DllUnregisterServer"}));
}

struct Resources {
    std::vector<BYTE> bytes;
    std::vector<vrex::ResourceView> views;
    const vrex::ResourceView* Find(const std::string& type, const std::string& id) const {
        for (const vrex::ResourceView& v : views)
            if (v.type == type && v.id == id) return &v;
        return nullptr;
    }
};

Resources ReadResources() {
    Resources r;
    EXPECT_EQ(vrex::ReadModuleFileResources(VREXLOG_LIBRARY, &r.bytes, &r.views), ERROR_SUCCESS);
    return r;
}

TEST(LibraryFile, CarriesItsScriptTypeLibraryAndVersionAndNothingElse) {
    Resources r = ReadResources();
    std::set<std::pair<std::string, std::string>> found;
    for (const vrex::ResourceView& v : r.views) found.insert({v.type, v.id});
    EXPECT_EQ(found, (std::set<std::pair<std::string, std::string>>{
                         {"REGISTRY", "#102"}, {"TYPELIB", "#1"}, {"#16", "#1"}}));
}

TEST(LibraryFile, TypeLibraryResourceIsVrexLogLib10) {
    Resources r = ReadResources();
    const vrex::ResourceView* tlb = r.Find("TYPELIB", "#1");
    ASSERT_NE(tlb, nullptr);
    vrex::TypeLibData lib;
    ASSERT_EQ(vrex::ParseTypeLib(tlb->data, tlb->size, &lib), S_OK);
    EXPECT_TRUE(lib.guid == LIBID_VREXLOGLib);
    EXPECT_EQ(lib.major, 1);
    EXPECT_EQ(lib.minor, 0);
    EXPECT_EQ(lib.lcid, 0x0409u);
    EXPECT_EQ(lib.name, u"VREXLOGLib");
}

// The version information as a person reads it: the fixed versions, the one string block and
// its values.
TEST(LibraryFile, VersionInformationHasTheModulesValues) {
    Resources r = ReadResources();
    const vrex::ResourceView* version = r.Find("#16", "#1");
    ASSERT_NE(version, nullptr);
    std::istringstream text(
        std::string(reinterpret_cast<const char*>(version->data), version->size));
    std::map<std::string, std::string> fixed, values;
    std::string block, line;
    while (std::getline(text, line)) {
        std::istringstream words(line);
        std::string keyword;
        words >> keyword;
        if (keyword == "FILEVERSION" || keyword == "PRODUCTVERSION") {
            words >> fixed[keyword];
        } else if (keyword == "BLOCK") {
            words >> block;
        } else if (keyword == "VALUE") {
            std::string rest = line.substr(line.find('"'));
            std::size_t nameEnd = rest.find('"', 1);
            std::string name = rest.substr(1, nameEnd - 1);
            std::size_t valueStart = rest.find('"', nameEnd + 1);
            std::size_t valueEnd = rest.find('"', valueStart + 1);
            ASSERT_NE(valueEnd, std::string::npos) << line;
            values[name] = rest.substr(valueStart + 1, valueEnd - valueStart - 1);
        }
    }
    EXPECT_EQ(fixed["FILEVERSION"], "1,0,0,2");
    EXPECT_EQ(fixed["PRODUCTVERSION"], "6,0,0,0");
    EXPECT_EQ(block, "\"040904B0\"");
    EXPECT_EQ(values, (std::map<std::string, std::string>{
                          {"FileDescription", "VrexLog Module"},
                          {"FileVersion", "1.00.2"},
                          {"InternalName", "VrexLog"},
                          {"OriginalFilename", "VrexLog.DLL"},
                          {"ProductVersion", "6.00"},
                          {"OLESelfRegister", ""},
                      }));
}

}  // namespace
