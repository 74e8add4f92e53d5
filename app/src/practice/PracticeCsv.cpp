#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "kv/practice/PracticeLog.h"

namespace kv::practice {

namespace {

/// x to a tenth (halves away from zero), without a fraction when it is whole:
/// 12.25 gives "12.3", 10 gives "10", 0.04 gives "0".
std::string decimal(double x) {
    double const n = std::round(x * 10.0);
    char text[400];
    if (!(std::fabs(n) < 9e18))
        std::snprintf(text, sizeof text, "%.0f", n / 10.0);
    else if (static_cast<long long>(n) % 10 != 0)
        std::snprintf(text, sizeof text, "%.1f", n / 10.0);
    else
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(n) / 10);
    return text;
}

/// A column of names from outside: a spreadsheet must not take it for a formula, and a
/// comma, quote or line break must not end the column.
std::string field(std::string text) {
    if (!text.empty() && (text[0] == '\t' || text[0] == '\r' || text[0] == '+' || text[0] == '-' || text[0] == '=' ||
                          text[0] == '@'))
        text.insert(text.begin(), '\'');
    if (text.find_first_of("\n\r\",") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string practised(PracticeLog::Day const& day) {
    std::vector<std::pair<std::string, double>> ranked(day.presets.begin(), day.presets.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](auto const& a, auto const& b) { return a.second > b.second; });
    std::string text;
    for (auto const& [name, seconds] : ranked) {
        if (!text.empty()) text += "; ";
        text += (name.empty() ? std::string("no preset") : name) + " (" + decimal(seconds / 60.0) + " min)";
    }
    return text;
}

std::string earTrainer(PracticeLog::Day const& day) {
    std::string text;
    for (PracticeLog::EarSession const& session : day.ear) {
        if (!text.empty()) text += "; ";
        text += session.kind + " " + std::to_string(session.right) + " of " + std::to_string(session.asked);
    }
    return text;
}

}  // namespace

std::string PracticeLog::csv() const {
    std::string text = "date,minutes,practised,tempo reached (bpm),speed reached (%),ear trainer\r\n";
    for (auto const& [date, day] : days) {
        text += date + "," + decimal(day.seconds / 60.0) + "," + field(practised(day)) + "," +
                (day.tempo > 0.0 ? decimal(day.tempo) : std::string()) + "," +
                (day.speed > 0.0 ? decimal(day.speed) : std::string()) + "," + field(earTrainer(day)) + "\r\n";
    }
    return text;
}

}  // namespace kv::practice
