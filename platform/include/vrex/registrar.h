// The registrar: runs a registration script in register or remove mode.
//
// Script syntax (the platform's registry-script format, the subset servers use):
//
//   script   := root*
//   root     := ROOTNAME '{' entry* '}'
//   entry    := 'val' NAME '=' TYPE DATA                     a named value of the enclosing key
//             | 'Delete' NAME                                delete that key (register mode only)
//             | ['ForceRemove' | 'NoRemove'] NAME ['=' TYPE DATA] ['{' entry* '}']
//   ROOTNAME := HKCR | HKEY_CLASSES_ROOT | HKCU | HKEY_CURRENT_USER | HKLM | HKEY_LOCAL_MACHINE
//             | HKU | HKEY_USERS
//   TYPE     := s (text, REG_SZ) | d (32-bit number, decimal or 0x hex, REG_DWORD)
//             | b (hex digit pairs, REG_BINARY)
//   NAME, DATA := a bare word, or text in single quotes where '' stands for one quote
//
// Tokens are separated by white space ("Name= s 'x'" is an error, not a name with '=' in it).
// Keywords and root names are recognised without regard to case, and only as bare words: a
// quoted 'val' is a name. Key names are never empty and never contain '\', and keys nest at most
// 512 levels below their root, as deep as the registry goes. A script is text in the ANSI code
// page and ends at its first zero byte.
//
// "%NAME%" inside a name or data is replaced by the value given for NAME (names compare without
// regard to case; "MODULE" is the server's file path by convention); "%%" is one '%'. Unlike a
// textual preprocessor, a replacement is literal data: a quote in a path cannot change the
// script's structure. An unknown name is an error.
//
// A script is parsed completely before anything is written: a malformed script returns
// DISP_E_EXCEPTION and changes nothing.
//
// Register mode, entry by entry in script order:
//   - a key is opened or created, its default value and named values written;
//   - ForceRemove: the key is first deleted with everything below it, then written anew;
//   - Delete: the key is deleted with everything below it (a missing key is not an error).
// The whole run is applied to the hive at once and written in one replace of the file: a failing
// entry stops the run and returns HRESULT_FROM_WIN32 of the registry status with the hive as it
// was, so no half registration stays.
//
// Remove mode:
//   - NoRemove: the key and its default value stay; its named values and its subkeys are removed
//     as the script says;
//   - ForceRemove: the key is deleted with everything below it;
//   - a plain key: its subkeys are removed as the script says, then its values; the key itself
//     goes only when nothing else is left in it, so keys that others share survive;
//   - named values are deleted; Delete entries do nothing.
// Keys and values that are already gone are not errors, also on a hive that cannot be written.
// The whole run is applied at once and written in one replace of the file, as in register mode:
// a hive that cannot be read or written returns HRESULT_FROM_WIN32 of its status with nothing
// removed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrex/hresult.h"
#include "vrex/module.h"

namespace vrex {

class VREX_API Registrar {
  public:
    Registrar() = default;

    // Sets the text that "%name%" stands for; a later value for the same name replaces the
    // earlier one. E_INVALIDARG for an empty name or one that contains '%'.
    HRESULT AddReplacement(std::string_view name, std::string_view value);
    void ClearReplacements() noexcept;

    // Run a script held in memory. `diagnostic`, when given, receives a line-numbered
    // description of why a script was refused (empty on success).
    HRESULT StringRegister(std::string_view script,
                           std::string* diagnostic = nullptr) const noexcept;
    HRESULT StringUnregister(std::string_view script,
                             std::string* diagnostic = nullptr) const noexcept;

    // Run the script held as resource `name` of type `type` in `module`. When no "MODULE"
    // replacement was given, the module's own file path is used. A missing resource gives
    // HRESULT_FROM_WIN32 of the resource status (1812-1814).
    HRESULT ResourceRegister(HMODULE module, LPCSTR name, LPCSTR type) const noexcept;
    HRESULT ResourceUnregister(HMODULE module, LPCSTR name, LPCSTR type) const noexcept;

  private:
    HRESULT Run(std::string_view script, bool doRegister, std::string* diagnostic) const noexcept;
    HRESULT RunResource(HMODULE module, LPCSTR name, LPCSTR type, bool doRegister) const noexcept;

    std::vector<std::pair<std::string, std::string>> replacements_;
};

// Registers (or removes) the "REGISTRY" resource `id` of `module`, with "%MODULE%" standing for
// the module's file path: what a server's DllRegisterServer and DllUnregisterServer do.
VREX_API HRESULT UpdateRegistryFromResource(HMODULE module, WORD id, bool doRegister) noexcept;

}  // namespace vrex
