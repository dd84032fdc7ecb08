// GUIDs in the text form that registry keys and values hold.
#pragma once

#include <string>

#include "vrex/guid.h"

namespace vrex {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": the braced form of StringFromGUID2, in ASCII.
std::string GuidText(REFGUID guid);

}  // namespace vrex
