// VREXLOGLib 1.0: the component's type library as data. The build serializes it (tools/
// vrexlog_typelib) into the module's resource "TYPELIB" 1, from which the platform answers
// GetIDsOfNames, Invoke and GetTypeInfo for every dual interface.
#pragma once

#include "vrex/typelib_data.h"

namespace vrexlog {

// The six type descriptions in their order: the class VrexLog, IVrexLog, IVrexLogAM, the enum
// tagVorexLog_ActionType, IVrexLogContent, IVrexLogContentEvents.
vrex::TypeLibData VrexLogTypeLibrary();

// Positions of the descriptions in the library.
enum VrexLogTypeIndex : UINT {
    kTypeVrexLog = 0,
    kTypeIVrexLog = 1,
    kTypeIVrexLogAM = 2,
    kTypeActionType = 3,
    kTypeIVrexLogContent = 4,
    kTypeIVrexLogContentEvents = 5,
};

}  // namespace vrexlog
