// Copying and reading through VARIANTs, shared by the value, array and conversion functions.
#pragma once

#include "vrex/oleauto.h"

namespace vrex::detail {

// Deep copy of `source` into `out`, whose previous contents are ignored (not released): strings
// and arrays are duplicated, interfaces AddRef'ed, references copied as references. On failure
// `out` is left VT_EMPTY.
HRESULT CopyValueInto(VARIANT* out, const VARIANT& source) noexcept;

// Reads through a VT_BYREF value: `view` receives the referenced value as a by-value VARIANT
// that borrows its strings, arrays and interfaces from the referent (do not clear it). A
// reference to a VARIANT is followed into that VARIANT, and once more if it is itself a
// reference; a reference to a reference to a VARIANT is refused. E_INVALIDARG for a null
// reference.
HRESULT ReadThroughReference(const VARIANT& source, VARIANT* view) noexcept;

// A copy of a BSTR with its exact byte length; null stays null. False when out of memory.
bool CopyBstr(BSTR source, BSTR* out) noexcept;

}  // namespace vrex::detail
