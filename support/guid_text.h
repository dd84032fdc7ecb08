// Class identifiers as text and back, in the ANSI code page.
#pragma once

#include <string>

#include "vrex/guid.h"

namespace vrexlog {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", or empty text when it cannot be formed.
std::string GuidToString(const GUID& guid);

// A braced text is read as a GUID (CLSIDFromString); anything else is a programmatic identifier,
// tried as it stands and then through its "\CurVer" key under HKEY_CLASSES_ROOT. E_POINTER for
// a null argument; *clsid is written only on success.
HRESULT ClsidFromName(const char* name, CLSID* clsid) noexcept;

}  // namespace vrexlog
