// Automation values as the component takes them: numbers widened to the types it keeps, and
// lists of texts as safe arrays.
#pragma once

#include <string>
#include <vector>

#include "vrex/hresult.h"

struct VARIANT;
struct SAFEARRAY;

namespace vrexlog {

// Copies `source` into `destination`, resolving a VT_BYREF and widening the number types the
// component does not take as they are: VT_R4, VT_R8, VT_UI4, VT_INT, VT_UINT become VT_I4, VT_I1,
// VT_UI1, VT_UI2 become VT_I2. E_POINTER for a null argument; else the first failing call's status.
HRESULT NormalizeVariant(const VARIANT* source, VARIANT* destination);
// A one-dimensional VT_BSTR array (lower bound 0), one element per text, converted from the ANSI
// code page; a null array for an empty list. E_OUTOFMEMORY when it cannot be built.
HRESULT StringListToSafeArray(SAFEARRAY** array, const std::vector<std::string>& list);
// Empties the list, then appends the array's non-empty strings in order, converted to the ANSI
// code page. E_POINTER for a null array, E_INVALIDARG unless it is a one-dimensional array of
// VT_BSTR, E_OUTOFMEMORY when reading fails. The array is not changed.
HRESULT SafeArrayToStringList(std::vector<std::string>& list, SAFEARRAY* array);

}  // namespace vrexlog
