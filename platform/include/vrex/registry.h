// The registry: keys, values and the platform's ANSI entry points over one hive file.
//
// The hive is a text file in the REGEDIT4 format, UTF-8 on disk, so a person can read and write
// it by hand. Its path is the environment variable VREX_REGISTRY; unset, /etc/vrex/registry.reg.
//
//   REGEDIT4
//
//   ; the suite's folders
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Norvale SW\VREX6\Folders]
//   "CommonAppDataRoot"="/var/lib/vrex"
//   @="default value"
//   "Count"=dword:0000002a
//   "Blob"=hex:01,02,03,04,05
//   ; REG_EXPAND_SZ and REG_MULTI_SZ: the bytes of their UTF-8 text
//   "Path"=hex(2):24,00
//   "List"=hex(7):61,00,62,00,00
//
// Texts in quotes use the escapes \\ and \" (any other backslash stands for itself); nothing but
// blanks may follow a value on its line. A line that ends in a backslash continues on the next
// (long hex data is written so, as regedit does). Lines starting with ';' are comments; they are
// kept with the key or value that follows them when the hive is rewritten. "[-key]" and "name"=-
// remove a key or a value, as in a file made for import. HKEY_CLASSES_ROOT is stored as
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes; HKEY_CURRENT_USER and HKEY_USERS live in the same file.
//
// Every read parses the file anew. Every write takes the writers' lock (flock on "<hive>.lock"),
// parses the current file under it, applies the change and replaces the file (write a new file,
// fsync, rename over the old one, fsync the folder): a reader sees the old hive or the new one,
// never half of one, and no writer, thread or process, loses another's change (a thread's batch,
// vrex/registry_batch.h, makes many writes one replace). A missing hive
// reads as empty and is created by the first write. A hive that does not parse, is larger than
// 64 MiB or is no regular file (a FIFO, a device, a socket; a folder gives 5) is reported as
// ERROR_BADDB (1009) and never rewritten; a write that would make it larger than 64 MiB is
// refused with ERROR_CANTWRITE (1013); a hive file without any write permission bit refuses
// every write with ERROR_ACCESS_DENIED (5), for root too.
//
// Names of keys and values are texts of the ANSI code page and match without regard to case,
// keeping the case they were created with. REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ data pass
// through the ANSI code page as well; the hive holds them as UTF-8. Key names may not contain
// control characters. Status codes are the platform's system errors: 0, 2 (no such key or value),
// 5, 6 (bad handle), 87 (bad parameter), 161 (a path starting with '\'), 234 (ERROR_MORE_DATA),
// 259 (ERROR_NO_MORE_ITEMS), 1009, 1013, 1018 (the key of an open handle was deleted).
#pragma once

#include <string>
#include <vector>

#include "vrex/file.h"  // DELETE and the other standard rights that files share
#include "vrex/guid.h"

struct VrexRegistryKey;
using HKEY = VrexRegistryKey*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = DWORD;

// The predefined roots have the platform's handle values (sign-extended 32-bit numbers).
inline HKEY const HKEY_CLASSES_ROOT =
    reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(0x80000000u)));
inline HKEY const HKEY_CURRENT_USER =
    reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(0x80000001u)));
inline HKEY const HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(0x80000002u)));
inline HKEY const HKEY_USERS =
    reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(0x80000003u)));

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM WRITE_DAC = 0x00040000;
inline constexpr REGSAM WRITE_OWNER = 0x00080000;
inline constexpr REGSAM SYNCHRONIZE = 0x00100000;
inline constexpr REGSAM STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr REGSAM STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr REGSAM STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;
inline constexpr REGSAM KEY_READ =
    (STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE;
inline constexpr REGSAM KEY_WRITE =
    (STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ & ~SYNCHRONIZE;
inline constexpr REGSAM KEY_ALL_ACCESS =
    (STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |
     KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) &
    ~SYNCHRONIZE;
static_assert(KEY_READ == 0x20019 && KEY_WRITE == 0x20006 && KEY_ALL_ACCESS == 0xF003F);

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Options of RegCreateKeyExA (a volatile key is kept like any other: there is no reboot to
// forget it at) and its dispositions.
inline constexpr DWORD REG_OPTION_RESERVED = 0x0;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x1;
inline constexpr DWORD REG_OPTION_CREATE_LINK = 0x2;
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 0x4;
inline constexpr DWORD REG_OPTION_OPEN_LINK = 0x8;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

using PFILETIME = FILETIME*;

// Opens an existing key; a null or empty subkey gives a new handle to `key` itself. On failure
// *result is null.
VREX_C_API LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access,
                                 PHKEY result) noexcept;
// Opens the key, creating it and every missing key on its path.
VREX_C_API LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass,
                                   DWORD options, REGSAM access, void* security, PHKEY result,
                                   DWORD* disposition) noexcept;
// Releases a handle; closing a predefined root does nothing and succeeds.
VREX_C_API LSTATUS RegCloseKey(HKEY key) noexcept;
// A null or empty name reads the key's default value. With a null `data` only the type and size
// are given; a buffer too small gives ERROR_MORE_DATA and the size needed.
VREX_C_API LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, DWORD* reserved, DWORD* type,
                                    BYTE* data, DWORD* dataSize) noexcept;
// The default value of a subkey as text, its size counting one terminator; a key without a
// default value reads as the empty text.
VREX_C_API LSTATUS RegQueryValueA(HKEY key, LPCSTR subKey, LPSTR data, LONG* dataSize) noexcept;
VREX_C_API LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                                  const BYTE* data, DWORD dataSize) noexcept;
// Sets the default value of a subkey (created when missing) to a REG_SZ text; `dataSize` is
// ignored, the text's own length counts.
VREX_C_API LSTATUS RegSetValueA(HKEY key, LPCSTR subKey, DWORD type, LPCSTR data,
                                DWORD dataSize) noexcept;
VREX_C_API LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) noexcept;
// Deletes a subkey with its values; a key that has subkeys is refused with ERROR_ACCESS_DENIED.
VREX_C_API LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) noexcept;
// Deletes a subkey with everything under it; a null subkey empties `key` but keeps it.
VREX_C_API LSTATUS RegDeleteTreeA(HKEY key, LPCSTR subKey) noexcept;
// Subkeys and values are numbered in the order they were created; ERROR_NO_MORE_ITEMS past the
// last. Sizes of names count characters of the ANSI code page, the terminator included on the
// way in and excluded on the way out.
VREX_C_API LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, DWORD* nameSize,
                                 DWORD* reserved, LPSTR keyClass, DWORD* classSize,
                                 PFILETIME lastWriteTime) noexcept;
VREX_C_API LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, DWORD* valueNameSize,
                                 DWORD* reserved, DWORD* type, BYTE* data,
                                 DWORD* dataSize) noexcept;

// The class of a programmatic identifier: the default value of HKEY_CLASSES_ROOT\<ProgID>\CLSID.
// CO_E_CLASSSTRING when it is not registered or not a class id, E_INVALIDARG for null arguments,
// REGDB_E_READREGDB when the hive cannot be read.
VREX_C_API HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) noexcept;
// The default value of HKEY_CLASSES_ROOT\CLSID\{...}\ProgID, in memory from CoTaskMemAlloc that
// the caller frees. REGDB_E_CLASSNOTREG when the class or its ProgID is not registered.
VREX_C_API HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) noexcept;

namespace vrex {

// The path of the hive file that the registry uses now.
VREX_API std::string RegistryHivePath();

// The names of the subkeys of `root`\`path`, in the order RegEnumKeyExA gives them; none when
// the key cannot be opened.
VREX_API std::vector<std::string> RegSubkeyNames(HKEY root, const std::string& path);

// One open key, closed when the holder goes away.
class RegKey {
  public:
    RegKey() noexcept = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() { Close(); }

    void Close() noexcept {
        if (key_) RegCloseKey(key_);
        key_ = nullptr;
    }
    HKEY Get() const noexcept { return key_; }
    // For a call that opens a key into the holder; what it held before is closed.
    HKEY* Put() noexcept {
        Close();
        return &key_;
    }

  private:
    HKEY key_ = nullptr;
};

}  // namespace vrex
