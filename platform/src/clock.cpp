// The clock and automation dates.
//
// A DATE counts days from 30 December 1899 with the time of day as the fraction, but below zero
// the line is broken: the whole part counts days back while the fraction still counts the time
// of day forward, so -1.25 is 29 December 1899 06:00 and -0.25 and 0.25 are the same moment.
// Both conversions therefore split a DATE into a signed day number and an unsigned time of day
// and never do arithmetic on the DATE as a whole.
#include "vrex/clock.h"

#include <cmath>
#include <cstdint>
#include <ctime>

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days from 1 January 1970 of a proleptic Gregorian date: years counted from March, so that the
// leap day falls at the end of the year, in 400-year eras of 146097 days.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(y - era * 400);
    const unsigned dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(z - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    *d = dayOfYear - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<std::int64_t>(yearOfEra) + era * 400 + (*m <= 2 ? 1 : 0);
}

constexpr std::int64_t kDateEpoch = DaysFromCivil(1899, 12, 30);  // day 0 of a DATE
static_assert(kDateEpoch == -25569);

constexpr int kMinYear = 100;
constexpr int kMaxYear = 9999;
// Day numbers of 1 January 100 and 31 December 9999, with a day's margin for rounding.
constexpr double kMinDay = static_cast<double>(DaysFromCivil(kMinYear, 1, 1) - kDateEpoch) - 1;
constexpr double kMaxDay = static_cast<double>(DaysFromCivil(kMaxYear, 12, 31) - kDateEpoch) + 1;

bool IsLeapYear(unsigned y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(unsigned y, unsigned m) {
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

void FromTm(const std::tm& tm, WORD milliseconds, SYSTEMTIME* time) {
    time->wYear = static_cast<WORD>(tm.tm_year + 1900);
    time->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    time->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    time->wDay = static_cast<WORD>(tm.tm_mday);
    time->wHour = static_cast<WORD>(tm.tm_hour);
    time->wMinute = static_cast<WORD>(tm.tm_min);
    // A leap second is shown as the last second of its minute: 60 is not a valid field.
    time->wSecond = static_cast<WORD>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    time->wMilliseconds = milliseconds;
}

void Now(bool local, SYSTEMTIME* time) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    if (local)
        localtime_r(&ts.tv_sec, &tm);
    else
        gmtime_r(&ts.tv_sec, &tm);
    FromTm(tm, static_cast<WORD>(ts.tv_nsec / 1000000), time);
}

}  // namespace

void GetLocalTime(SYSTEMTIME* time) noexcept {
    if (time) Now(true, time);
}

void GetSystemTime(SYSTEMTIME* time) noexcept {
    if (time) Now(false, time);
}

INT SystemTimeToVariantTime(const SYSTEMTIME* time, DATE* date) noexcept {
    if (!time || !date) return FALSE;
    const SYSTEMTIME& t = *time;
    if (t.wYear < kMinYear || t.wYear > kMaxYear || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
        t.wDay > DaysInMonth(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59)
        return FALSE;
    const std::int64_t day = DaysFromCivil(t.wYear, t.wMonth, t.wDay) - kDateEpoch;
    const double timeOfDay = static_cast<double>(t.wHour * 3600 + t.wMinute * 60 + t.wSecond) /
                             static_cast<double>(kSecondsPerDay);
    const auto whole = static_cast<double>(day);
    *date = day >= 0 ? whole + timeOfDay : whole - timeOfDay;
    return TRUE;
}

INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* time) noexcept {
    if (!time || !std::isfinite(date) || date < kMinDay || date > kMaxDay) return FALSE;
    const double whole = std::trunc(date);
    auto day = static_cast<std::int64_t>(whole);
    // Nearest second, halves up. A DATE holds few half seconds exactly: one meant as x.5 s may
    // come out a hair below, so two units in the last place of the DATE count as the half. A
    // time that rounds to midnight belongs to the next day.
    const double magnitude = std::fabs(date);
    const double slack = 2 * (std::nextafter(magnitude, HUGE_VAL) - magnitude) * kSecondsPerDay;
    auto seconds = static_cast<std::int64_t>(
        std::floor(std::fabs(date - whole) * kSecondsPerDay + 0.5 + slack));
    if (seconds >= kSecondsPerDay) {
        seconds -= kSecondsPerDay;
        ++day;
    }
    std::int64_t year;
    unsigned month, dayOfMonth;
    const std::int64_t civil = day + kDateEpoch;
    CivilFromDays(civil, &year, &month, &dayOfMonth);
    if (year < kMinYear || year > kMaxYear) return FALSE;
    time->wYear = static_cast<WORD>(year);
    time->wMonth = static_cast<WORD>(month);
    time->wDayOfWeek = static_cast<WORD>(((civil + 4) % 7 + 7) % 7);  // 1 January 1970: Thursday
    time->wDay = static_cast<WORD>(dayOfMonth);
    time->wHour = static_cast<WORD>(seconds / 3600);
    time->wMinute = static_cast<WORD>(seconds / 60 % 60);
    time->wSecond = static_cast<WORD>(seconds % 60);
    time->wMilliseconds = 0;
    return TRUE;
}

namespace vrex {

// Reads the same clock as GetLocalTime: std::time uses a coarser clock that can lag a second
// behind it, so a record could be stamped earlier than a GetLocalTime read just before.
DATE LocalNowAsDate() noexcept {
    SYSTEMTIME local;
    Now(true, &local);
    local.wMilliseconds = 0;
    DATE date = 0;
    SystemTimeToVariantTime(&local, &date);
    return date;
}

}  // namespace vrex
