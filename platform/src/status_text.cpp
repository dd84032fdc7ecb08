// The platform's message texts for its status codes, and the registry's last parse problem.
#include "vrex/status_text.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "status_text_internal.h"
#include "vrex/codepage.h"
#include "vrex/last_error.h"

namespace {

struct Message {
    HRESULT code;
    const char* text;
};

// The platform's own words for each code it hands out.
constexpr Message kSystemMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has "
     "locked a portion of the file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_NEGATIVE_SEEK,
     "An attempt was made to move the file pointer before the beginning "
     "of the file."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, "The file is not a valid program or library."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_MR_MID_NOT_FOUND, "The system cannot find message text for the message number."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_INVALID_FLAGS, "Invalid flags."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_BADKEY, "The configuration registry key is invalid."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_KEY_DELETED,
     "Illegal operation attempted on a registry key that has been marked for "
     "deletion."},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_RESOURCE_DATA_NOT_FOUND, "The specified image file did not contain a resource section."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND,
     "The specified resource type cannot be found in the image file."},
    {ERROR_RESOURCE_NAME_NOT_FOUND,
     "The specified resource name cannot be found in the image file."},
};

constexpr Message kResultMessages[] = {
    {E_NOTIMPL, "Not implemented."},
    {E_NOINTERFACE, "No such interface supported."},
    {E_POINTER, "Invalid pointer."},
    {E_ABORT, "Operation aborted."},
    {E_FAIL, "Unspecified error."},
    {E_UNEXPECTED, "Catastrophic failure."},
    {E_HANDLE, "Invalid handle."},
    {CLASS_E_NOAGGREGATION, "Class does not support aggregation (or class object is remote)."},
    {CLASS_E_CLASSNOTAVAILABLE, "ClassFactory cannot supply requested class."},
    {REGDB_E_READREGDB, "Could not read key from registry."},
    {REGDB_E_WRITEREGDB, "Could not write key to registry."},
    {REGDB_E_KEYMISSING, "Could not find the key in the registry."},
    {REGDB_E_INVALIDVALUE, "Invalid value for registry."},
    {REGDB_E_CLASSNOTREG, "Class not registered."},
    {REGDB_E_IIDNOTREG, "Interface not registered."},
    {CONNECT_E_NOCONNECTION, "There is no connection for this connection ID."},
    {CONNECT_E_ADVISELIMIT,
     "This implementation's limit for advisory connections has been "
     "reached."},
    {CONNECT_E_CANNOTCONNECT, "Connection attempt failed."},
    {STG_E_INVALIDFUNCTION, "Unable to perform requested operation."},
    {STG_E_WRITEFAULT, "A disk error occurred during a write operation."},
    {STG_E_READFAULT, "A disk error occurred during a read operation."},
    {STG_E_MEDIUMFULL, "There is insufficient disk space to complete operation."},
    {CO_E_NOTINITIALIZED, "CoInitialize has not been called."},
    {CO_E_CLASSSTRING, "Invalid class string."},
    {CO_E_APPNOTFOUND, "Application not found."},
    {CO_E_DLLNOTFOUND, "DLL for class not found."},
    {CO_E_ERRORINDLL, "Error in the DLL."},
    {DISP_E_UNKNOWNINTERFACE, "Unknown interface."},
    {DISP_E_MEMBERNOTFOUND, "Member not found."},
    {DISP_E_PARAMNOTFOUND, "Parameter not found."},
    {DISP_E_TYPEMISMATCH, "Type mismatch."},
    {DISP_E_UNKNOWNNAME, "Unknown name."},
    {DISP_E_NONAMEDARGS, "No named arguments."},
    {DISP_E_BADVARTYPE, "Bad variable type."},
    {DISP_E_EXCEPTION, "Exception occurred."},
    {DISP_E_OVERFLOW, "Out of present range."},
    {DISP_E_BADINDEX, "Invalid index."},
    {DISP_E_UNKNOWNLCID, "Unknown language."},
    {DISP_E_ARRAYISLOCKED, "Memory is locked."},
    {DISP_E_BADPARAMCOUNT, "Invalid number of parameters."},
    {DISP_E_PARAMNOTOPTIONAL, "Parameter not optional."},
    {DISP_E_BADCALLEE, "Invalid callee."},
    {DISP_E_NOTACOLLECTION, "Does not support a collection."},
    {DISP_E_DIVBYZERO, "Division by zero."},
    {TYPE_E_LIBNOTREGISTERED, "Library not registered."},
    {TYPE_E_ELEMENTNOTFOUND, "Element not found."},
    {TYPE_E_INVALIDSTATE, "Invalid forward reference, or reference to uncompiled type."},
    {TYPE_E_REGISTRYACCESS, "Error accessing the OLE registry."},
    {TYPE_E_INVDATAREAD, "Error reading from a file."},
    {TYPE_E_UNSUPFORMAT, "Old format or invalid type library."},
    {TYPE_E_CANTLOADLIBRARY, "Error loading type library/DLL."},
};

thread_local std::string t_registryProblem;

// The text of a code, or null. An HRESULT of the Win32 facility speaks as its system error.
const char* Find(HRESULT code) {
    const auto bits = static_cast<std::uint32_t>(code);
    if ((bits & 0xFFFF0000u) == 0x80070000u) code = static_cast<HRESULT>(bits & 0xFFFFu);
    for (const Message& m : kResultMessages) {
        if (m.code == code) return m.text;
    }
    for (const Message& m : kSystemMessages) {
        if (m.code == code) return m.text;
    }
    return nullptr;
}

bool IsBadDb(HRESULT code) {
    return code == static_cast<HRESULT>(ERROR_BADDB) || code == HRESULT_FROM_WIN32(ERROR_BADDB);
}

// The message as FormatMessage hands it out; false for a request it does not serve.
bool Compose(DWORD flags, DWORD messageId, std::string* text) {
    constexpr DWORD kServed = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                              FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK;
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || (flags & ~kServed)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const auto code = static_cast<HRESULT>(messageId);
    const char* found = Find(code);
    if (!found) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return false;
    }
    *text = vrex::StatusText(code);
    // Width 0 keeps the platform's line ending; any width asks for none.
    if ((flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == 0) *text += "\r\n";
    return true;
}

}  // namespace

namespace vrex::internal {

void NoteRegistryProblem(std::string problem) noexcept {
    try {
        t_registryProblem = std::move(problem);
    } catch (...) {
        t_registryProblem.clear();
    }
}

}  // namespace vrex::internal

namespace vrex {

std::string StatusText(HRESULT code) {
    const char* found = Find(code);
    if (!found) {
        char text[40];
        std::snprintf(text, sizeof text, "Unknown status 0x%08X.",
                      static_cast<unsigned>(static_cast<std::uint32_t>(code)));
        return text;
    }
    std::string text = found;
    if (IsBadDb(code) && !t_registryProblem.empty()) text += " " + t_registryProblem;
    return text;
}

std::string LastRegistryProblem() {
    return t_registryProblem;
}

}  // namespace vrex

DWORD FormatMessageA(DWORD flags, const void*, DWORD messageId, DWORD, LPSTR buffer, DWORD size,
                     void*) noexcept {
    try {
        std::string text;
        if (!Compose(flags, messageId, &text)) return 0;
        // The texts are ASCII but for the hive's path and reason, which are UTF-8 on the disk.
        std::string ansi = vrex::WideToAnsi(vrex::Utf8ToWide(text));
        if (!buffer || ansi.size() + 1 > size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(buffer, ansi.c_str(), ansi.size() + 1);
        return static_cast<DWORD>(ansi.size());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

DWORD FormatMessageW(DWORD flags, const void*, DWORD messageId, DWORD, LPWSTR buffer, DWORD size,
                     void*) noexcept {
    try {
        std::string text;
        if (!Compose(flags, messageId, &text)) return 0;
        std::u16string wide = vrex::Utf8ToWide(text);
        if (!buffer || wide.size() + 1 > size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
        return static_cast<DWORD>(wide.size());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}
