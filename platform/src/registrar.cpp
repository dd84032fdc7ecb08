// The registrar's surface: replacements, scripts from memory and from a module's resources.
#include "vrex/registrar.h"

#include "registrar_script.h"
#include "vrex/com_error.h"
#include "vrex/last_error.h"

namespace vrex {
namespace {

HRESULT FailureFromLastError(DWORD otherwise) {
    DWORD error = GetLastError();
    return HRESULT_FROM_WIN32(error != 0 ? error : otherwise);
}

// The module's file path, however long.
HRESULT ModulePath(HMODULE module, std::string* path) {
    std::string buffer(256, '\0');
    while (true) {
        SetLastError(0);
        DWORD n = GetModuleFileNameA(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return FailureFromLastError(ERROR_MOD_NOT_FOUND);
        // A result that fills the buffer may have been cut short.
        if (n < buffer.size() - 1) {
            buffer.resize(n);
            *path = std::move(buffer);
            return S_OK;
        }
        if (buffer.size() >= 1u << 20) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

HRESULT Registrar::AddReplacement(std::string_view name, std::string_view value) {
    return Guard(
        [&]() -> HRESULT {
            if (name.empty() || name.find('%') != std::string_view::npos) return E_INVALIDARG;
            replacements_.emplace_back(std::string(name), std::string(value));
            return S_OK;
        },
        E_OUTOFMEMORY);
}

void Registrar::ClearReplacements() noexcept {
    replacements_.clear();
}

HRESULT Registrar::StringRegister(std::string_view script, std::string* diagnostic) const noexcept {
    return Run(script, true, diagnostic);
}

HRESULT Registrar::StringUnregister(std::string_view script,
                                    std::string* diagnostic) const noexcept {
    return Run(script, false, diagnostic);
}

HRESULT Registrar::Run(std::string_view text, bool doRegister,
                       std::string* diagnostic) const noexcept {
    return Guard(
        [&]() -> HRESULT {
            registrar::Script script;
            std::string error;
            bool parsed = registrar::Parse(text, replacements_, &script, &error);
            if (diagnostic) *diagnostic = error;
            if (!parsed) return DISP_E_EXCEPTION;
            if (!doRegister)
                return HRESULT_FROM_WIN32(static_cast<DWORD>(registrar::ApplyRemove(script)));
            LONG status = registrar::ApplyRegister(script);
            return status != 0 ? HRESULT_FROM_WIN32(static_cast<DWORD>(status)) : S_OK;
        },
        E_OUTOFMEMORY);
}

HRESULT Registrar::ResourceRegister(HMODULE module, LPCSTR name, LPCSTR type) const noexcept {
    return RunResource(module, name, type, true);
}

HRESULT Registrar::ResourceUnregister(HMODULE module, LPCSTR name, LPCSTR type) const noexcept {
    return RunResource(module, name, type, false);
}

HRESULT Registrar::RunResource(HMODULE module, LPCSTR name, LPCSTR type,
                               bool doRegister) const noexcept {
    return Guard(
        [&]() -> HRESULT {
            if (!module || !name || !type) return E_INVALIDARG;
            SetLastError(0);
            HRSRC resource = FindResourceA(module, name, type);
            if (!resource) return FailureFromLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            HGLOBAL loaded = LoadResource(module, resource);
            const void* bytes = loaded ? LockResource(loaded) : nullptr;
            if (!bytes) return FailureFromLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
            std::string_view text(static_cast<const char*>(bytes),
                                  SizeofResource(module, resource));

            for (const auto& entry : replacements_)
                if (registrar::EqualsNoCase(entry.first, "MODULE"))
                    return Run(text, doRegister, nullptr);
            Registrar withModule = *this;
            std::string path;
            Check(ModulePath(module, &path));
            Check(withModule.AddReplacement("MODULE", path));
            return withModule.Run(text, doRegister, nullptr);
        },
        E_OUTOFMEMORY);
}

HRESULT UpdateRegistryFromResource(HMODULE module, WORD id, bool doRegister) noexcept {
    Registrar registrar;
    return doRegister ? registrar.ResourceRegister(module, MAKEINTRESOURCEA(id), "REGISTRY")
                      : registrar.ResourceUnregister(module, MAKEINTRESOURCEA(id), "REGISTRY");
}

}  // namespace vrex
