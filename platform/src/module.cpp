// Loaded modules: LoadLibraryA and friends over dlopen, and resources found in a module's image.
//
// A module handle is the address where the module's first segment is mapped (its ELF header),
// as the platform's handle is the image base. Handles are worked out from the loader's own list
// (dl_iterate_phdr) every time, so a handle of a module that was unloaded simply stops matching.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "vrex/last_error.h"
#include "vrex/module.h"
#include "vrex/resource.h"

namespace {

std::uintptr_t BaseOf(const dl_phdr_info* info) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    std::uintptr_t lowest = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& p = info->dlpi_phdr[i];
        if (p.p_type == PT_LOAD && p.p_vaddr < lowest) lowest = p.p_vaddr;
    }
    if (lowest == UINTPTR_MAX) return 0;
    return (info->dlpi_addr + lowest) & ~(page - 1);
}

HMODULE AsModule(std::uintptr_t base) {
    return reinterpret_cast<HMODULE>(base);
}

// Runs `visit(info, base)` on the loaded module chosen by `match(info, base)`; false if none.
template <class Match, class Visit>
bool WithModule(Match match, Visit visit) {
    struct Context {
        Match* match;
        Visit* visit;
        bool found;
    } context{&match, &visit, false};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* c = static_cast<Context*>(data);
            std::uintptr_t base = BaseOf(info);
            if (!base || !(*c->match)(info, base)) return 0;
            (*c->visit)(info, base);
            c->found = true;
            return 1;
        },
        &context);
    return context.found;
}

// Visits the main program when `module` is null, otherwise the module whose handle it is.
template <class Visit>
bool WithHandle(HMODULE module, Visit visit) {
    bool first = true;
    return WithModule(
        [&](dl_phdr_info*, std::uintptr_t base) {
            bool isMain = std::exchange(first, false);
            return module ? base == reinterpret_cast<std::uintptr_t>(module) : isMain;
        },
        visit);
}

std::string PathOf(const dl_phdr_info* info, bool isMain) {
    if (isMain || !info->dlpi_name || !*info->dlpi_name) {
        char buffer[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    std::string name = info->dlpi_name;
    if (name[0] != '/') {
        if (char* full = ::realpath(name.c_str(), nullptr)) {
            name = full;
            std::free(full);
        }
    }
    return name;
}

struct ModuleInfo {
    std::uintptr_t base = 0;
    bool isMain = false;
    std::string path;
};

// The main program for a null handle, otherwise the module whose handle it is.
bool FindModule(HMODULE module, ModuleInfo* found) {
    bool first = true;
    return WithModule(
        [&](dl_phdr_info*, std::uintptr_t base) {
            found->isMain = std::exchange(first, false);
            return module ? base == reinterpret_cast<std::uintptr_t>(module) : found->isMain;
        },
        [&](dl_phdr_info* info, std::uintptr_t base) {
            found->base = base;
            found->path = PathOf(info, found->isMain);
        });
}

// The dlopen handles that LoadLibraryA took, with the number of loads not yet freed.
struct Loaded {
    void* handle;
    long count;
};
std::mutex g_loadedMutex;
std::map<std::uintptr_t, Loaded>& LoadedModules() {
    static auto* table = new std::map<std::uintptr_t, Loaded>();
    return *table;
}

std::uintptr_t BaseOfHandle(void* handle) {
    link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return 0;
    std::uintptr_t result = 0;
    WithModule(
        [&](dl_phdr_info* info, std::uintptr_t) {
            return info->dlpi_addr == map->l_addr && info->dlpi_name && map->l_name &&
                   std::strcmp(info->dlpi_name, map->l_name) == 0;
        },
        [&](dl_phdr_info*, std::uintptr_t base) { result = base; });
    return result;
}

// A name with a folder part is made absolute, so the loader records the full path.
std::string ResolvedName(LPCSTR path, bool* exists) {
    *exists = true;
    std::string name = path;
    if (name.find('/') == std::string::npos) return name;
    char* full = ::realpath(path, nullptr);
    if (!full) {
        *exists = false;
        return name;
    }
    name = full;
    std::free(full);
    return name;
}

}  // namespace

namespace vrex {

HMODULE ModuleFromAddress(const void* address) noexcept {
    auto a = reinterpret_cast<std::uintptr_t>(address);
    std::uintptr_t result = 0;
    WithModule(
        [&](dl_phdr_info* info, std::uintptr_t) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& p = info->dlpi_phdr[i];
                std::uintptr_t start = info->dlpi_addr + p.p_vaddr;
                if (p.p_type == PT_LOAD && a >= start && a - start < p.p_memsz) return true;
            }
            return false;
        },
        [&](dl_phdr_info*, std::uintptr_t base) { result = base; });
    return AsModule(result);
}

DWORD ListModuleResources(HMODULE module, std::vector<ResourceView>* out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    DWORD error = ERROR_SUCCESS;
    std::vector<ResourceView> found;
    bool ok = WithHandle(module, [&](dl_phdr_info* info, std::uintptr_t) {
        for (int i = 0; i < info->dlpi_phnum && error == ERROR_SUCCESS; ++i) {
            const ElfW(Phdr)& p = info->dlpi_phdr[i];
            if (p.p_type != PT_NOTE) continue;
            const auto* notes = reinterpret_cast<const BYTE*>(info->dlpi_addr + p.p_vaddr);
            error = ParseResourceNotes(notes, p.p_memsz, p.p_align, &found);
        }
    });
    if (!ok) return ERROR_MOD_NOT_FOUND;
    if (error == ERROR_SUCCESS) out->insert(out->end(), found.begin(), found.end());
    return error;
}

}  // namespace vrex

HMODULE LoadLibraryA(LPCSTR path) noexcept {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        bool exists = true;
        std::string name = ResolvedName(path, &exists);
        if (!exists) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        std::lock_guard<std::mutex> hold(g_loadedMutex);
        void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            struct stat st;
            bool present = name.find('/') != std::string::npos && ::stat(name.c_str(), &st) == 0;
            SetLastError(present ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        std::uintptr_t base = BaseOfHandle(handle);
        if (!base) {
            ::dlclose(handle);
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return nullptr;
        }
        auto [it, inserted] = LoadedModules().try_emplace(base, Loaded{handle, 0});
        ++it->second.count;
        if (!inserted) ::dlclose(handle);  // the loader's count stays one per load we keep
        SetLastError(ERROR_SUCCESS);
        return AsModule(base);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL FreeLibrary(HMODULE module) noexcept {
    void* toClose = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_loadedMutex);
        auto it = LoadedModules().find(reinterpret_cast<std::uintptr_t>(module));
        if (!module || it == LoadedModules().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (--it->second.count == 0) {
            toClose = it->second.handle;
            LoadedModules().erase(it);
        }
    }
    // Outside our lock: the module's destructors may call back into this layer.
    if (toClose) ::dlclose(toClose);
    return TRUE;
}

void* GetProcAddress(HMODULE module, LPCSTR name) noexcept {
    if (!name || IS_INTRESOURCE(name)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    try {
        ModuleInfo info;
        if (!FindModule(module, &info)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        void* handle = ::dlopen(info.isMain ? nullptr : info.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!handle) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        void* symbol = ::dlsym(handle, name);
        ::dlclose(handle);
        // dlsym also searches the module's dependencies; only the module's own exports count.
        if (!symbol ||
            reinterpret_cast<std::uintptr_t>(vrex::ModuleFromAddress(symbol)) != info.base) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        return symbol;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

HMODULE GetModuleHandleA(LPCSTR path) noexcept {
    if (!path) {
        std::uintptr_t result = 0;
        WithHandle(nullptr, [&](dl_phdr_info*, std::uintptr_t base) { result = base; });
        return AsModule(result);
    }
    try {
        bool exists = true;
        std::string name = ResolvedName(path, &exists);
        void* handle = exists ? ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD) : nullptr;
        if (!handle) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        std::uintptr_t base = BaseOfHandle(handle);
        ::dlclose(handle);
        if (!base) SetLastError(ERROR_MOD_NOT_FOUND);
        return AsModule(base);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) noexcept {
    try {
        ModuleInfo info;
        const std::string& path = info.path;
        if (!FindModule(module, &info) || path.empty()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        if (!buffer || size == 0) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        // As the platform does: a path that does not fit is cut to size - 1 characters and a
        // terminator, and the full size is returned with ERROR_INSUFFICIENT_BUFFER.
        if (path.size() >= size) {
            std::memcpy(buffer, path.data(), size - 1);
            buffer[size - 1] = '\0';
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return size;
        }
        std::memcpy(buffer, path.c_str(), path.size() + 1);
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(path.size());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

DWORD GetShortPathNameA(LPCSTR longPath, LPSTR buffer, DWORD size) noexcept {
    if (!longPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    struct stat st;
    if (::stat(longPath, &st) != 0) {
        SetLastError(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
        return 0;
    }
    std::size_t length = std::strlen(longPath);
    // Too small: the size needed, terminator included, and nothing copied.
    if (!buffer || length >= size) return static_cast<DWORD>(length + 1);
    std::memmove(buffer, longPath, length + 1);
    return static_cast<DWORD>(length);
}

namespace {

// The resource of `module` with canonical `type` and `id`, or the reason there is none.
DWORD FindView(HMODULE module, const std::string& type, const std::string& id,
               vrex::ResourceView* view) {
    std::vector<vrex::ResourceView> all;
    DWORD error = vrex::ListModuleResources(module, &all);
    if (error != ERROR_SUCCESS) return error;
    bool typeSeen = false;
    for (const vrex::ResourceView& v : all) {
        if (v.type != type) continue;
        typeSeen = true;
        if (v.id == id) {
            *view = v;
            return ERROR_SUCCESS;
        }
    }
    return typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND;
}

// The view whose header `resource` is, checked against the module's list.
bool ViewOf(HMODULE module, HRSRC resource, vrex::ResourceView* view) {
    if (!resource) return false;
    std::vector<vrex::ResourceView> all;
    if (vrex::ListModuleResources(module, &all) != ERROR_SUCCESS) return false;
    for (const vrex::ResourceView& v : all) {
        if (reinterpret_cast<const void*>(v.header) == static_cast<const void*>(resource)) {
            *view = v;
            return true;
        }
    }
    return false;
}

}  // namespace

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) noexcept {
    try {
        std::string typeText = vrex::ResourceIdText(type);
        std::string idText = vrex::ResourceIdText(name);
        if (typeText.empty() || idText.empty()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        vrex::ResourceView view;
        DWORD error = FindView(module, typeText, idText, &view);
        SetLastError(error);
        if (error != ERROR_SUCCESS) return nullptr;
        return reinterpret_cast<HRSRC>(const_cast<BYTE*>(view.header));
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) noexcept {
    try {
        vrex::ResourceView view;
        if (!ViewOf(module, resource, &view)) {
            SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
            return nullptr;
        }
        return const_cast<BYTE*>(view.data);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

void* LockResource(HGLOBAL data) noexcept {
    return data;
}

DWORD SizeofResource(HMODULE module, HRSRC resource) noexcept {
    try {
        vrex::ResourceView view;
        if (!ViewOf(module, resource, &view)) {
            SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
            return 0;
        }
        return view.size;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}
