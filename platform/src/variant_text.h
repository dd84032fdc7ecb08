// Text forms of automation values, as the en-US locale writes and reads them: the only locale
// this platform formats for, whatever LCID a caller passes.
#pragma once

#include <string>
#include <string_view>

#include "variant_number.h"

namespace vrex::detail {

// Parses a number: blanks around it, a leading or trailing sign or parentheses for a negative
// value, a leading "$", "," between digits of the whole part, a "." fraction, an exponent
// (e/E, or d/D as Basic writes it), or a hexadecimal (&H) or octal (&O) whole number.
// DISP_E_TYPEMISMATCH when the text is not a number, DISP_E_OVERFLOW when it is too large for
// any number.
HRESULT ParseNumber(std::u16string_view text, Number* number);

// "True" or "False" in any letter case, with blanks around; false for anything else.
bool ParseBooleanWord(std::u16string_view text, bool* value);

// The text of a by-value numeric or boolean value (not a date), or VT_EMPTY (""): integers in
// decimal, VT_R8 with up to 15 significant digits and VT_R4 with up to 7 (exponent form beyond
// them, as in "1E+20"), currency with up to four decimals, booleans as "-1"/"0" or, with
// VARIANT_ALPHABOOL or VARIANT_LOCALBOOL, "True"/"False". DISP_E_TYPEMISMATCH for other types.
HRESULT FormatValue(const VARIANT& value, USHORT flags, std::u16string* text);

// A date as "M/D/YYYY h:mm:ss AM", without the time when it is midnight and without the date on
// 30 December 1899 (the time alone). DISP_E_OVERFLOW for a date the calendar cannot hold.
HRESULT FormatDate(DATE date, std::u16string* text);

// Parses a date and/or time in the forms FormatDate writes and in the usual variants of them:
// "2001-02-03", "February 3, 2001", "3 Feb 2001", "12:30", "12:30:15 pm". DISP_E_TYPEMISMATCH
// when the text is not a date.
HRESULT ParseDate(std::u16string_view text, DATE* date);

}  // namespace vrex::detail
