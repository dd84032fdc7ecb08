// Resources carried inside a module file, and how they are laid out.
//
// A module exports only its entry points, so its resources are found without a symbol: each one
// is an ELF note in the allocated section ".note.vrex.rsrc". The linker gathers note sections into
// PT_NOTE program headers, which the loader maps and dl_iterate_phdr reports, and which a tool can
// read from the file without loading it. One note per resource, in the standard note layout
// (4-byte words, little-endian, name and descriptor padded to the segment's note alignment):
//
//   namesz = 5, descsz, type = 1, name = "VREX\0"
//   descriptor:
//     u32 format       = 1
//     u32 dataOffset   from the start of the descriptor
//     u32 dataSize
//     char type[]      zero-terminated resource type, canonical form (below)
//     char id[]        zero-terminated resource id, canonical form
//     ...              padding
//     data             dataSize bytes at dataOffset
//
// Canonical form of a type or id: an integer (MAKEINTRESOURCE, or a text "#123") is written
// "#123" in decimal; a text is written in upper case, as the platform compares resource names
// without regard to case. Notes of other owners are skipped. Nothing in a note is trusted: a
// descriptor whose offsets, sizes or texts do not fit is damage, and the module's resources are
// then refused as a whole (ERROR_BAD_FORMAT), never read past.
//
// Resources are embedded with the CMake function vrex_add_resources (platform/cmake); the
// tool vrex_resources lists a module's resources. The version information (RT_VERSION) is kept as
// the text of its resource-script block (FILEVERSION 1,0,0,2 / BLOCK "040904B0" / VALUE ...), so a
// person reads it as it was written.
#pragma once

#include <string>
#include <vector>

#include "vrex/hresult.h"
#include "vrex/module.h"

namespace vrex {

struct ResourceView {
    std::string type;  // canonical form
    std::string id;    // canonical form
    const BYTE* header = nullptr;
    const BYTE* data = nullptr;
    DWORD size = 0;
};

// The canonical form of a type or id given as the platform gives it (integer or text); empty for
// a null or empty text.
VREX_API std::string ResourceIdText(LPCSTR typeOrId);

// Parses the notes of one PT_NOTE region (`align` is the segment's alignment: 4 or 8) and appends
// the resources found. ERROR_SUCCESS, or ERROR_BAD_FORMAT for damage.
VREX_API DWORD ParseResourceNotes(const BYTE* notes, std::size_t size, std::size_t align,
                                  std::vector<ResourceView>* out);

// The resources of a loaded module, pointing into its mapped image.
VREX_API DWORD ListModuleResources(HMODULE module, std::vector<ResourceView>* out);

// The resources of a module file read from disk, without loading it (64-bit little-endian ELF).
// `bytes` keeps the notes that the views point into. ERROR_SUCCESS, a system error of the file,
// or ERROR_BAD_FORMAT.
VREX_API DWORD ReadModuleFileResources(const char* path, std::vector<BYTE>* bytes,
                                       std::vector<ResourceView>* out);

}  // namespace vrex
