// Where log files live: the folder "VrexLog" under the common data root that the suite's
// installation names in the registry (HKEY_LOCAL_MACHINE\SOFTWARE\Norvale SW\VREX6\Folders,
// value "CommonAppDataRoot"), and one file "<DictUUID>.vdl" per dictionary in it.
//
// Nothing is cached: every call reads the registry and tests the folder anew. Both functions
// may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "vrex/base.h"

namespace vrexlog {

// The log folder, created when missing (that one level only); empty text when the registry
// names no root or the folder cannot be found or made. The root may have any name that the ANSI
// code page can hold; one holding a character the code page cannot hold (read as '?') counts as
// no root.
std::string GetLogFolder();

// The path of a dictionary's log file: the log folder and "<key>.vdl", or the bare file name
// (relative to the working folder) when there is no log folder. `key` is the id's 8-bit form
// (DictionaryKey), otherwise used as given. E_INVALIDARG when it holds one of
// \ / : * ? " < > | (also as the '?' of a character the code page lacks), E_POINTER for a null
// `path`; `*path` is written only on success.
//
// This file system tells letter cases apart but dictionary ids do not: when no entry of that
// exact spelling exists, an entry of the folder whose name matches without regard to case is
// used, so "{0A1B}" and "{0a1b}" share one file.
HRESULT GetLogFilePath(std::string_view key, std::string* path) noexcept;
// The same for the id itself, through DictionaryKey.
HRESULT GetLogFilePath(const OLECHAR* dictUuid, std::string* path) noexcept;

}  // namespace vrexlog
