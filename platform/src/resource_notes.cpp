// Resource notes: parsing the note layout of vrex/resource.h from a loaded image or a file.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "descriptor.h"
#include "vrex/resource.h"

namespace vrex {
namespace {

constexpr std::uint32_t kNoteType = 1;
constexpr char kNoteOwner[] = "VREX";  // with its terminator, namesz 5
constexpr std::uint32_t kFormat = 1;
constexpr std::size_t kDescHeader = 12;
// No resource file is larger than this; a bigger note region is damage, not data to allocate.
constexpr std::uint64_t kMaxNotesBytes = 256u << 20;

std::uint32_t ReadU32(const BYTE* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::size_t Padded(std::size_t n, std::size_t align) {
    return (n + align - 1) / align * align;
}

// A zero-terminated text within [p, end); false when no terminator is there.
bool TextAt(const BYTE* p, const BYTE* end, std::string* text, const BYTE** next) {
    const void* zero = std::memchr(p, 0, static_cast<std::size_t>(end - p));
    if (!zero) return false;
    text->assign(reinterpret_cast<const char*>(p), static_cast<const char*>(zero));
    *next = static_cast<const BYTE*>(zero) + 1;
    return true;
}

DWORD ErrorFromErrno(int e) {
    switch (e) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

bool ReadAt(int fd, void* buffer, std::size_t n, std::uint64_t offset) {
    auto* out = static_cast<BYTE*>(buffer);
    while (n > 0) {
        ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace

std::string ResourceIdText(LPCSTR typeOrId) {
    if (IS_INTRESOURCE(typeOrId)) {
        if (!typeOrId) return {};
        return "#" + std::to_string(reinterpret_cast<std::uintptr_t>(typeOrId));
    }
    std::string text(typeOrId);
    if (text.size() > 1 && text[0] == '#') {
        // "#0123" names the integer 123.
        unsigned long value = 0;
        bool digits = true;
        for (std::size_t i = 1; i < text.size() && digits; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i])) || value > 0xFFFF)
                digits = false;
            else
                value = value * 10 + static_cast<unsigned long>(text[i] - '0');
        }
        if (digits && value <= 0xFFFF) return "#" + std::to_string(value);
    }
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

DWORD ParseResourceNotes(const BYTE* notes, std::size_t size, std::size_t align,
                         std::vector<ResourceView>* out) {
    if (align < 4) align = 4;
    if (align != 4 && align != 8) return ERROR_BAD_FORMAT;
    std::size_t pos = 0;
    std::vector<ResourceView> found;
    while (pos < size) {
        if (size - pos < 12) return ERROR_BAD_FORMAT;
        std::size_t namesz = ReadU32(notes + pos);
        std::size_t descsz = ReadU32(notes + pos + 4);
        std::uint32_t type = ReadU32(notes + pos + 8);
        std::size_t nameAt = pos + 12;
        if (namesz > size - nameAt) return ERROR_BAD_FORMAT;
        // Offsets count from the note's start: with 8-byte alignment the name's padding is not its
        // own.
        std::size_t descAt = pos + Padded(12 + namesz, align);
        if (descAt > size || descsz > size - descAt) return ERROR_BAD_FORMAT;
        std::size_t nextAt = pos + Padded(descAt - pos + descsz, align);
        const BYTE* name = notes + nameAt;
        bool ours = namesz == sizeof kNoteOwner && std::memcmp(name, kNoteOwner, namesz) == 0 &&
                    type == kNoteType;
        if (ours) {
            const BYTE* desc = notes + descAt;
            if (descsz < kDescHeader || ReadU32(desc) != kFormat) return ERROR_BAD_FORMAT;
            std::size_t dataOffset = ReadU32(desc + 4);
            std::size_t dataSize = ReadU32(desc + 8);
            if (dataOffset < kDescHeader || dataOffset > descsz || dataSize > descsz - dataOffset)
                return ERROR_BAD_FORMAT;
            ResourceView view;
            const BYTE* textEnd = desc + dataOffset;
            const BYTE* p = desc + kDescHeader;
            if (!TextAt(p, textEnd, &view.type, &p) || !TextAt(p, textEnd, &view.id, &p))
                return ERROR_BAD_FORMAT;
            if (view.type.empty() || view.id.empty()) return ERROR_BAD_FORMAT;
            view.header = desc;
            view.data = desc + dataOffset;
            view.size = static_cast<DWORD>(dataSize);
            found.push_back(std::move(view));
        }
        if (nextAt <= pos) return ERROR_BAD_FORMAT;
        pos = nextAt > size ? size : nextAt;
    }
    out->insert(out->end(), found.begin(), found.end());
    return ERROR_SUCCESS;
}

DWORD ReadModuleFileResources(const char* path, std::vector<BYTE>* bytes,
                              std::vector<ResourceView>* out) {
    if (!path || !bytes || !out) return ERROR_INVALID_PARAMETER;
    bytes->clear();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrorFromErrno(errno);
    internal::Descriptor closer(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return ErrorFromErrno(errno);
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);

    Elf64_Ehdr eh;
    if (fileSize < sizeof eh || !ReadAt(fd, &eh, sizeof eh, 0)) return ERROR_BAD_FORMAT;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_phentsize != sizeof(Elf64_Phdr))
        return ERROR_BAD_FORMAT;
    std::uint64_t phBytes = std::uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr);
    if (eh.e_phoff > fileSize || phBytes > fileSize - eh.e_phoff) return ERROR_BAD_FORMAT;
    std::vector<Elf64_Phdr> ph(eh.e_phnum);
    if (phBytes && !ReadAt(fd, ph.data(), phBytes, eh.e_phoff)) return ERROR_BAD_FORMAT;

    struct Region {
        std::size_t at, size, align;
    };
    std::vector<Region> regions;
    std::uint64_t total = 0;
    for (const Elf64_Phdr& p : ph) {
        if (p.p_type != PT_NOTE) continue;
        if (p.p_offset > fileSize || p.p_filesz > fileSize - p.p_offset) return ERROR_BAD_FORMAT;
        total += p.p_filesz;
        if (total > kMaxNotesBytes) return ERROR_BAD_FORMAT;
        regions.push_back({bytes->size(), static_cast<std::size_t>(p.p_filesz),
                           static_cast<std::size_t>(p.p_align)});
        bytes->resize(bytes->size() + p.p_filesz);
        if (p.p_filesz && !ReadAt(fd, bytes->data() + regions.back().at, p.p_filesz, p.p_offset))
            return ERROR_BAD_FORMAT;
    }
    std::vector<ResourceView> found;
    for (const Region& r : regions) {
        DWORD error = ParseResourceNotes(bytes->data() + r.at, r.size, r.align, &found);
        if (error != ERROR_SUCCESS) return error;
    }
    out->insert(out->end(), found.begin(), found.end());
    return ERROR_SUCCESS;
}

}  // namespace vrex
