/*
 * Writes start-up timings as one line of text, both for the stages kept in atomics and for a
 * single window opening kept in optionals. Both reports pass named optional times to one
 * formatter, which skips a stage without a time, so a report can be taken before start-up is over.
 * The atomics first go through a step that turns their "not yet" value into an empty optional.
 */
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kv/host/EditorOpening.h"
#include "kv/host/StartupTimes.h"

namespace kv {

namespace {

using NamedTime = std::pair<std::string_view, std::optional<double>>;

/// " name N ms, name N ms" over the known times, or " nothing yet".
std::string knownTimes(std::initializer_list<NamedTime> times) {
    std::string text;
    for (auto const& [name, ms] : times) {
        if (!ms) continue;
        text += text.empty() ? " " : ", ";
        // std::llround rounds halves away from zero.
        text += std::string(name) + " " + std::to_string(std::llround(*ms)) + " ms";
    }
    return text.empty() ? std::string(" nothing yet") : text;
}

// Exactly -1.0 marks a stage not reached yet, so a stage at 0.0 ms is still listed.
std::optional<double> known(std::atomic<double> const& stage) {
    double const ms = stage.load(std::memory_order_relaxed);
    return ms == -1.0 ? std::nullopt : std::optional<double>(ms);
}

}  // namespace

std::string StartupTimes::report() const {
    return "Startup:" + knownTimes({{"audio running", known(audioRunningMs)},
                                    {"editor opened", known(editorOpenedMs)},
                                    {"first paint", known(firstPaintMs)},
                                    {"interactive", known(interactiveMs)}});
}

std::string englishOrdinal(std::int64_t number) {
    // The remainder is taken before abs, so even the smallest 64-bit number cannot overflow here.
    std::int64_t const lastTwo = std::abs(number % 100);
    std::int64_t const last = std::abs(number % 10);
    char const* suffix = "th";
    // Numbers ending in 11 to 13 keep "th" whatever their last digit: 112 has lastTwo 12 and gives
    // "112th", while 22 gives "22nd".
    if (lastTwo < 11 || lastTwo > 13) {
        if (last == 1) suffix = "st";
        if (last == 2) suffix = "nd";
        if (last == 3) suffix = "rd";
    }
    return std::to_string(number) + suffix;
}

std::string EditorOpening::report() const {
    return "Window opened (" + englishOrdinal(number) + " time):" +
           knownTimes({{"web view made", webViewMade},
                       {"shown", shown},
                       {"first paint", firstPaint},
                       {"interactive", interactive}});
}

}  // namespace kv
