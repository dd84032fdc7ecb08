// Dates as en-US text. Until the clock's calendar conversions are in the platform, dates have
// no text form and text is not read as a date.
#include "variant_text.h"

namespace vrex::detail {

HRESULT FormatDate(DATE, std::u16string*) {
    return DISP_E_TYPEMISMATCH;
}

HRESULT ParseDate(std::u16string_view, DATE*) {
    return DISP_E_TYPEMISMATCH;
}

}  // namespace vrex::detail
