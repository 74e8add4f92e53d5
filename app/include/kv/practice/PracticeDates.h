#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// Calendar dates of the practice log, as "YYYY-MM-DD" text. Stateless; any thread.
namespace kv::practice {

/// Today's date in the machine's local time zone.
std::string localDate();

/// Days since 1970-01-01 (negative before it) of a date of exactly ten characters,
/// "YYYY-MM-DD", whose month is 01..12 and day lies in that month of the Gregorian
/// calendar (any year 0000..9999); nothing for any other text.
std::optional<std::int32_t> daysOf(std::string_view date) noexcept;

/// The date `days` days after `date` (a negative count goes back), or nothing when `date`
/// is not a date daysOf accepts.
std::optional<std::string> dateAfter(std::string_view date, int days);

}  // namespace kv::practice
