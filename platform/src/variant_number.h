// The numeric side of VariantChangeType: one value model for every numeric, boolean, date and
// currency type, and its storage into a target type with the platform's rounding and overflow
// rules.
#pragma once

#include <cstdint>

#include "vrex/oleauto.h"

namespace vrex::detail {

struct Number {
    enum class Kind { Signed, Unsigned, Real, Currency };
    Kind kind = Kind::Signed;
    std::int64_t s = 0;   // Signed; Currency in ten-thousandths
    std::uint64_t u = 0;  // Unsigned
    double r = 0;         // Real
};

// VT_I1..VT_UI8, VT_INT, VT_UINT, VT_R4, VT_R8, VT_BOOL, VT_DATE, VT_CY.
bool IsNumericType(VARTYPE vt);

// The value of a by-value VARIANT of a numeric type or VT_EMPTY (zero); false for other types.
// VT_BOOL counts as the 16-bit integer it holds (-1 or 0), as the platform converts it.
bool NumberOf(const VARIANT& value, Number* number);

// Writes `number` into `out` (taken as empty) as the numeric type `target`. Reals become
// integers by rounding half to even; a value outside the target's range, or NaN for an integer,
// is DISP_E_OVERFLOW. Dates must lie in years 100 to 9999.
HRESULT StoreNumber(const Number& number, VARTYPE target, VARIANT* out);

}  // namespace vrex::detail
