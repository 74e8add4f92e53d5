/*
 * Turns "YYYY-MM-DD" text into a count of days from 1970-01-01 and back, and writes today's date
 * from the local clock. Date arithmetic happens on the count: dateAfter parses with daysOf, adds,
 * and converts back through civilFromDays, so month ends and leap years need no case of their own.
 * Both directions rest on daysBeforeYear, which keeps them inverse to each other.
 */
#include "kv/practice/PracticeDates.h"

#include <cstdio>
#include <ctime>

namespace kv::practice {

namespace {

bool isLeapYear(std::int64_t year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(std::int64_t year, int month) noexcept {
    constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : lengths[month - 1];
}

// Rounds down where plain division rounds toward zero: floorDiv(-1, 4) is -1, not 0. The leap day
// count needs this for years before 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

/// Days from 0000-01-01 to the first day of `year` in the proleptic Gregorian calendar
/// (year 0 is a leap year).
std::int64_t daysBeforeYear(std::int64_t year) noexcept {
    // The quotients count the leap years before `year`, starting at year 0: year 1 gives 365 + 1 -
    // 1 + 1 = 366, the length of year 0.
    return 365 * year + floorDiv(year + 3, 4) - floorDiv(year + 99, 100) + floorDiv(year + 399, 400);
}

std::int64_t const epochDays = daysBeforeYear(1970);

std::int64_t daysFromCivil(std::int64_t year, int month, int day) noexcept {
    std::int64_t days = daysBeforeYear(year) - epochDays + day - 1;
    for (int m = 1; m < month; ++m) days += daysInMonth(year, m);
    return days;
}

struct Civil {
    std::int64_t year;
    int month;
    int day;
};

Civil civilFromDays(std::int64_t days) noexcept {
    std::int64_t const sinceYearZero = days + epochDays;
    // 146097 days make 400 years exactly; the estimate is off by at most one year.
    std::int64_t year = floorDiv(sinceYearZero * 400, 146097);
    while (daysBeforeYear(year + 1) <= sinceYearZero) ++year;
    while (daysBeforeYear(year) > sinceYearZero) --year;
    // The zero-based day of the year. In an ordinary year 59 loses 31 and then 28, which leaves 0
    // in month 3: 1 March.
    std::int64_t rest = sinceYearZero - daysBeforeYear(year);
    int month = 1;
    while (rest >= daysInMonth(year, month)) rest -= daysInMonth(year, month++);
    return {year, month, static_cast<int>(rest) + 1};
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

int digitsAt(std::string_view text, std::size_t at, std::size_t count) noexcept {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

}  // namespace

std::string localDate() {
    std::time_t const now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return text;
}

// The form is settled before any digit is read, since digitsAt takes its characters for digits
// unchecked. "2024-02-29" gives 19782, "2023-02-29" nothing.
std::optional<std::int32_t> daysOf(std::string_view date) noexcept {
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (!isDigit(date[i])) return std::nullopt;
    int const year = digitsAt(date, 0, 4);
    int const month = digitsAt(date, 5, 2);
    int const day = digitsAt(date, 8, 2);
    // The month's range comes first: daysInMonth uses the month as an index into its table.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
    return static_cast<std::int32_t>(daysFromCivil(year, month, day));
}

std::optional<std::string> dateAfter(std::string_view date, int days) {
    std::optional<std::int32_t> const from = daysOf(date);
    if (!from) return std::nullopt;
    // Added in 64 bits, so no `days` can overflow the sum. "2024-03-01" and -1 give "2024-02-29".
    Civil const civil = civilFromDays(static_cast<std::int64_t>(*from) + days);
    char text[48];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(civil.year),
                  static_cast<unsigned>(civil.month), static_cast<unsigned>(civil.day));
    return text;
}

}  // namespace kv::practice
