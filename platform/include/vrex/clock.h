// The local clock and automation dates.
#pragma once

#include "vrex/base.h"

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;      // 1..12
    WORD wDayOfWeek;  // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

VREX_C_API void GetLocalTime(SYSTEMTIME* time) noexcept;
VREX_C_API void GetSystemTime(SYSTEMTIME* time) noexcept;
// Calendar to DATE; FALSE for a field out of range. Milliseconds are ignored.
VREX_C_API INT SystemTimeToVariantTime(const SYSTEMTIME* time, DATE* date) noexcept;
// DATE to calendar, rounded to the nearest second; FALSE outside years 100..9999.
VREX_C_API INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* time) noexcept;

namespace vrex {
// The current local date and time, to the whole second.
VREX_API DATE LocalNowAsDate() noexcept;
}  // namespace vrex
