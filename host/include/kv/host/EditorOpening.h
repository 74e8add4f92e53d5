#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kv {

/// One page session's place among the sessions of its core and how long its opening took,
/// each time in milliseconds from the start of the session's construction; unset until
/// reached. Main thread.
struct EditorOpening {
    std::int32_t number = 0;  ///< 1 for the core's first session
    std::optional<double> webViewMade;
    std::optional<double> shown;
    std::optional<double> firstPaint;
    std::optional<double> interactive;

    /// "Window opened (2nd time): web view made 31 ms, shown 704 ms, …", or
    /// "… time): nothing yet" while no time is known.
    std::string report() const;
};

/// "1st", "2nd", "3rd", "4th", "11th", "21st", "111th", …
std::string englishOrdinal(std::int64_t number);

}  // namespace kv
