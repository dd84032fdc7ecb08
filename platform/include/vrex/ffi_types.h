// The libffi types of automation values, as DispCallFunc passes them, for code that builds calls
// or method tables of its own from type information (an event sink made at run time, say).
#pragma once

#include "vrex/base.h"

// libffi's own declaration; a caller that uses the types includes <ffi.h> itself.
typedef struct _ffi_type ffi_type;

namespace vrex {

// The libffi type of an argument of automation type `vt`, or of a result when `asResult`
// (VT_EMPTY and VT_VOID are then void); null for a type that cannot be passed. A VT_BYREF or
// VT_ARRAY type is a pointer; VT_VARIANT and VT_DECIMAL are the platform's structs.
VREX_API ffi_type* FfiTypeOf(VARTYPE vt, bool asResult) noexcept;

}  // namespace vrex
