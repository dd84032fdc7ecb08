// Automation dates and the clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "testlib/test_support.h"
#include "vrex/clock.h"

namespace {

struct Calendar {
    int year, month, day, dayOfWeek, hour, minute, second;
};

std::string Show(const SYSTEMTIME& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u wd%u", t.wYear, t.wMonth,
                  t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, t.wDayOfWeek);
    return buf;
}

std::string Show(const Calendar& c) {
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(c.year);
    t.wMonth = static_cast<WORD>(c.month);
    t.wDay = static_cast<WORD>(c.day);
    t.wDayOfWeek = static_cast<WORD>(c.dayOfWeek);
    t.wHour = static_cast<WORD>(c.hour);
    t.wMinute = static_cast<WORD>(c.minute);
    t.wSecond = static_cast<WORD>(c.second);
    return Show(t);
}

SYSTEMTIME MakeTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(y);
    t.wMonth = static_cast<WORD>(mo);
    t.wDay = static_cast<WORD>(d);
    t.wHour = static_cast<WORD>(h);
    t.wMinute = static_cast<WORD>(mi);
    t.wSecond = static_cast<WORD>(s);
    return t;
}

std::string ToCalendar(DATE date) {
    SYSTEMTIME t{};
    if (!VariantTimeToSystemTime(date, &t)) return "refused";
    return Show(t);
}

constexpr double kLastSecond = 86399.0 / 86400.0;

// Dates both conversions agree on; days of the week: 0 = Sunday.
struct Exact {
    DATE date;
    Calendar calendar;
} const kExact[] = {
    {0.0, {1899, 12, 30, 6, 0, 0, 0}},
    {1.0, {1899, 12, 31, 0, 0, 0, 0}},
    {2.0, {1900, 1, 1, 1, 0, 0, 0}},
    {2.5, {1900, 1, 1, 1, 12, 0, 0}},
    {3.25, {1900, 1, 2, 2, 6, 0, 0}},
    {60.0, {1900, 2, 28, 3, 0, 0, 0}},
    {61.0, {1900, 3, 1, 4, 0, 0, 0}},  // 1900 has no 29 February
    {25569.5, {1970, 1, 1, 4, 12, 0, 0}},
    {36585.0, {2000, 2, 29, 2, 0, 0, 0}},
    {36925.5, {2001, 2, 3, 6, 12, 0, 0}},
    {182682.75, {2400, 2, 29, 2, 18, 0, 0}},
    {-1.0, {1899, 12, 29, 5, 0, 0, 0}},
    {-1.25, {1899, 12, 29, 5, 6, 0, 0}},
    {-2.5, {1899, 12, 28, 4, 12, 0, 0}},
    {-3.0, {1899, 12, 27, 3, 0, 0, 0}},
    {-657434.0, {100, 1, 1, 5, 0, 0, 0}},
    {-657434.0 - kLastSecond, {100, 1, 1, 5, 23, 59, 59}},
    {2958465.0 + kLastSecond, {9999, 12, 31, 5, 23, 59, 59}},
};

TEST(ClockDate, ExactDatesBothWays) {
    for (const auto& c : kExact) {
        EXPECT_EQ(Show(c.calendar), ToCalendar(c.date)) << c.date;
        SYSTEMTIME t = MakeTime(c.calendar.year, c.calendar.month, c.calendar.day, c.calendar.hour,
                                c.calendar.minute, c.calendar.second);
        DATE back = 12345.0;
        ASSERT_TRUE(SystemTimeToVariantTime(&t, &back)) << Show(c.calendar);
        EXPECT_DOUBLE_EQ(c.date, back) << Show(c.calendar);
    }
}

TEST(ClockDate, NegativeDatesCountTheTimeOfDayForward) {
    struct Case {
        DATE date;
        const char* calendar;
    } cases[] = {
        // Between -1 and 0 the whole part is 30 December: -0.25 is the same moment as 0.25.
        {-0.25, "1899-12-30 06:00:00.000 wd6"},  {-0.5, "1899-12-30 12:00:00.000 wd6"},
        {-0.75, "1899-12-30 18:00:00.000 wd6"},  {-1.75, "1899-12-29 18:00:00.000 wd5"},
        {-693.5, "1898-02-05 12:00:00.000 wd6"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.calendar, ToCalendar(c.date)) << c.date;
}

TEST(ClockDate, RoundsToTheNearestSecond) {
    auto at = [](double day, double seconds) {
        return day >= 0 ? day + seconds / 86400.0 : day - seconds / 86400.0;
    };
    struct Case {
        DATE date;
        const char* calendar;
    } cases[] = {
        {at(36925, 43200.4), "2001-02-03 12:00:00.000 wd6"},
        {at(36925, 43200.49), "2001-02-03 12:00:00.000 wd6"},
        {at(36925, 43200.5), "2001-02-03 12:00:01.000 wd6"},  // a half rounds up
        {at(36925, 43200.6), "2001-02-03 12:00:01.000 wd6"},
        {at(36925, 86399.5), "2001-02-04 00:00:00.000 wd0"},  // into the next day
        {at(36925, 0.3), "2001-02-03 00:00:00.000 wd6"},
        {at(-1, 43200.5), "1899-12-29 12:00:01.000 wd5"},
        {at(-1, 86399.7), "1899-12-30 00:00:00.000 wd6"},  // the next day is 30 December
        {at(-1, 0.4), "1899-12-29 00:00:00.000 wd5"},
        {at(-657434, 86399.6), "0100-01-02 00:00:00.000 wd6"},
        {at(2, 0.5), "1900-01-01 00:00:01.000 wd1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.calendar, ToCalendar(c.date)) << c.date;
}

TEST(ClockDate, DatesOutsideYears100To9999AreRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    // Below zero a time that rounds up moves forward, so only days before 1 January 100 fail.
    for (DATE date : {-657435.0, -657435.5, 2958466.0, 2958465.0 + 86399.6 / 86400.0, 1e300, -1e300,
                      inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
        SYSTEMTIME t = MakeTime(1999, 9, 9);
        EXPECT_FALSE(VariantTimeToSystemTime(date, &t)) << date;
    }
    EXPECT_FALSE(VariantTimeToSystemTime(0.0, nullptr));
}

TEST(ClockDate, InvalidCalendarFieldsAreRefused) {
    struct Case {
        const char* what;
        SYSTEMTIME time;
    } cases[] = {
        {"month 0", MakeTime(2001, 0, 3)},
        {"month 13", MakeTime(2001, 13, 3)},
        {"day 0", MakeTime(2001, 2, 0)},
        {"day 32", MakeTime(2001, 1, 32)},
        {"31 April", MakeTime(2001, 4, 31)},
        {"29 February of a common year", MakeTime(2001, 2, 29)},
        {"29 February 1900", MakeTime(1900, 2, 29)},
        {"30 February of a leap year", MakeTime(2000, 2, 30)},
        {"hour 24", MakeTime(2001, 2, 3, 24)},
        {"minute 60", MakeTime(2001, 2, 3, 12, 60)},
        {"second 60", MakeTime(2001, 2, 3, 12, 0, 60)},
        {"year 99", MakeTime(99, 12, 31)},
        {"year 0", MakeTime(0, 1, 1)},
        {"year 10000", MakeTime(10000, 1, 1)},
        {"every field huge", MakeTime(65535, 65535, 65535, 65535, 65535, 65535)},
    };
    for (const auto& c : cases) {
        DATE date = 777.0;
        EXPECT_FALSE(SystemTimeToVariantTime(&c.time, &date)) << c.what;
        EXPECT_EQ(777.0, date) << c.what;
    }
    SYSTEMTIME ok = MakeTime(2000, 2, 29);
    EXPECT_FALSE(SystemTimeToVariantTime(nullptr, nullptr));
    EXPECT_FALSE(SystemTimeToVariantTime(&ok, nullptr));
}

TEST(ClockDate, DayOfWeekAndMillisecondsAreIgnoredOnTheWayIn) {
    SYSTEMTIME plain = MakeTime(2001, 2, 3, 12);
    SYSTEMTIME noisy = plain;
    noisy.wDayOfWeek = 3;       // wrong, and not looked at
    noisy.wMilliseconds = 999;  // dropped, not rounded
    DATE a = 0, b = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&plain, &a));
    ASSERT_TRUE(SystemTimeToVariantTime(&noisy, &b));
    EXPECT_EQ(36925.5, a);
    EXPECT_EQ(a, b);
}

TEST(ClockDate, EverySecondRoundTripsAcrossTheRange) {
    // Days and seconds stepped by primes, so that every month, leap rule and time of day is hit.
    int checked = 0;
    for (long day = -657434, step = 0; day <= 2958465; day += 613, ++step) {
        long second = (step * 7919) % 86400;
        SYSTEMTIME t{};
        DATE date = day >= 0 ? day + second / 86400.0 : day - second / 86400.0;
        ASSERT_TRUE(VariantTimeToSystemTime(date, &t)) << date;
        DATE back = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&t, &back)) << Show(t);
        ASSERT_EQ(date, back) << Show(t);
        ASSERT_EQ(second, t.wHour * 3600 + t.wMinute * 60 + t.wSecond) << Show(t);
        ++checked;
    }
    EXPECT_GT(checked, 5000);
}

std::string LocalCalendar(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    SYSTEMTIME t =
        MakeTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    t.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    return Show(t);
}

TEST(ClockDate, LocalNowIsTheLocalTimeToTheWholeSecond) {
    // Bounded by the clock it reads (CLOCK_REALTIME), not by the coarser std::time.
    auto seconds = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    std::time_t before = seconds();
    DATE now = vrex::LocalNowAsDate();
    std::time_t after = seconds();

    SYSTEMTIME t{};
    ASSERT_TRUE(VariantTimeToSystemTime(now, &t));
    DATE again = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&t, &again));
    EXPECT_EQ(now, again) << "not a whole second";

    bool matched = false;
    for (std::time_t s = before; s <= after && !matched; ++s) matched = LocalCalendar(s) == Show(t);
    EXPECT_TRUE(matched) << Show(t) << " vs " << LocalCalendar(before);
}

// The seconds of the clock that GetLocalTime and GetSystemTime read. std::time reads a coarser
// clock that may still show the second before, so it cannot bound them.
std::time_t RealtimeSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

TEST(ClockDate, GetLocalTimeAndGetSystemTimeFollowTheClock) {
    std::time_t before = RealtimeSeconds();
    SYSTEMTIME local{}, utc{};
    GetLocalTime(&local);
    GetSystemTime(&utc);
    std::time_t after = RealtimeSeconds();
    EXPECT_LT(local.wMilliseconds, 1000);

    SYSTEMTIME localSeconds = local;
    localSeconds.wMilliseconds = 0;
    bool localMatched = false, utcMatched = false;
    for (std::time_t s = before; s <= after; ++s) {
        localMatched = localMatched || LocalCalendar(s) == Show(localSeconds);
        std::tm tm{};
        gmtime_r(&s, &tm);
        utcMatched = utcMatched || (utc.wYear == tm.tm_year + 1900 && utc.wMonth == tm.tm_mon + 1 &&
                                    utc.wDay == tm.tm_mday && utc.wHour == tm.tm_hour &&
                                    utc.wMinute == tm.tm_min && utc.wSecond == tm.tm_sec &&
                                    utc.wDayOfWeek == tm.tm_wday);
    }
    EXPECT_TRUE(localMatched) << Show(local);
    EXPECT_TRUE(utcMatched) << Show(utc);
    GetLocalTime(nullptr);  // tolerated
    GetSystemTime(nullptr);
}

// The child prints its LocalNowAsDate; the parent runs it in two time zones.
VREX_TEST_CHILD(local_now) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", vrex::LocalNowAsDate());
    vrex_test::ChildSay(buf);
    return 0;
}

double LocalNowInZone(const char* tz) {
    std::optional<std::string> saved;
    if (const char* old = std::getenv("TZ")) saved = old;
    ::setenv("TZ", tz, 1);
    vrex_test::ChildProcess child("local_now");
    if (saved)
        ::setenv("TZ", saved->c_str(), 1);
    else
        ::unsetenv("TZ");
    std::string line = child.ReadLine();
    EXPECT_EQ(0, child.Wait());
    return std::strtod(line.c_str(), nullptr);
}

TEST(ClockDate, LocalNowFollowsTheLocalZone) {
    // POSIX zone strings, so that no zone database is needed: "XYZ-5" is five hours east of UTC.
    double utc = LocalNowInZone("UTC0");
    double east = LocalNowInZone("XYZ-5");
    double hours = (east - utc) * 24.0;
    EXPECT_NEAR(5.0, hours, 2.0 / 3600.0) << utc << " " << east;
}

}  // namespace
