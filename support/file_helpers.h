// Tests and changes of the file system by path, through the platform's file calls (paths in the
// ANSI code page). They report through their result: a truth value, the text, or a status code.
#pragma once

#include <string>

#include "vrex/hresult.h"
#include "vrex/module.h"

namespace vrexlog {

// True when the path names an existing file or folder; nothing is opened.
bool FileExists(const char* path);
// True when any entry of that path already exists (a file too), or when one folder level could
// be created, or when a folder of that name appeared while it was being created; missing parent
// folders are never created.
bool EnsureFolder(const char* path);
// Deletes the file only when no other handle, in this or another process, holds it open.
bool DeleteFileExclusive(const char* path);
// As DeleteFileExclusive with the reason: S_OK, E_POINTER for a null path, else the system error
// as an HRESULT (0x80070002 missing, 0x80070020 held open elsewhere, 0x80070005 read-only, a
// symbolic link or not a regular file: then nothing is removed).
HRESULT DeleteFileExclusiveStatus(const char* path);
// The first of folder/name.suffix, folder/name(1).suffix, folder/name(2).suffix ... that does not
// exist; the name passes through MakeValidFileName, the suffix carries its own dot. Empty when
// every counter value is taken.
std::string MakeUniqueFileName(const char* folder, const char* name, const char* suffix);
// The module's file path (short form when the system has one); empty when it cannot be had.
void GetModuleShortPath(HMODULE module, std::string& path);

}  // namespace vrexlog
