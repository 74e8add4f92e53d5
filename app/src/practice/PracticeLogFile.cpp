/*
 * Carries the practice log to and from its JSON file. Reading is lenient: unusable days, sessions
 * and items are dropped one by one and numbers are clamped, so a damaged entry does not cost the
 * rest of the log. Writing rounds seconds, tempo and speed to tenths and replaces the file
 * atomically, and only while there are unsaved changes. The checks in `detail` are shared with the
 * "practice.ear" request, which wants an error text where loading wants a silent skip.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/base/JsonRead.h"
#include "kv/base/ReadFile.h"
#include "kv/practice/PracticeDates.h"
#include "kv/practice/PracticeLog.h"

namespace kv::practice {

namespace {

constexpr std::int64_t maxAsked = 10000;
constexpr std::size_t maxItems = 32;
constexpr double maxSessionSeconds = 86400.0;

// all_of accepts an empty text, hence the separate test. The ranges are spelled out so that the
// locale has no say in what a letter is.
bool isItemId(std::string const& id) {
    return !id.empty() && id.size() <= 16 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

/// A JSON integer clamped to low..high by its whole value (also past 64 bits signed);
/// nothing for any other value.
std::optional<std::int64_t> clampedWhole(json const* value, std::int64_t low, std::int64_t high) {
    if (value == nullptr) return std::nullopt;
    // Has to come before the is_number_integer test, which is true for unsigned values too: 2^63
    // read as a signed number would turn negative and end up at `low`. This branch does not look
    // at `low`, so `low` must not be above 0.
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>() > static_cast<std::uint64_t>(high) ? high
                                                                             : static_cast<std::int64_t>(value->get<std::uint64_t>());
    if (value->is_number_integer()) return std::clamp(value->get<std::int64_t>(), low, high);
    return std::nullopt;
}

/// A JSON number, negative as 0; absent or another type 0.
double nonNegative(json const& day, std::string_view key) {
    json const* value = jsonRead::find(day, key);
    if (value == nullptr || !value->is_number()) return 0.0;
    return std::max(0.0, value->get<double>());
}

// Gives nothing for a session without a known kind or without questions. The kind is checked first
// because operator[] on a const json needs the key to exist.
std::optional<PracticeLog::EarSession> sessionFromJson(json const& value) {
    if (!value.is_object() || !detail::isEarKind(jsonRead::find(value, "kind"))) return std::nullopt;
    PracticeLog::EarSession session;
    session.kind = value["kind"].get<std::string>();
    // Missing, zero and negative counts all become 0 and drop the session on the next line; 12000
    // becomes 10000.
    session.asked = static_cast<std::int32_t>(clampedWhole(jsonRead::find(value, "asked"), 0, maxAsked).value_or(0));
    if (session.asked == 0) return std::nullopt;
    // Held to `asked` as well, so a stored session never has more right answers than questions: 12
    // of 10 is read as 10 of 10.
    session.right = static_cast<std::int32_t>(
        std::min<std::int64_t>(clampedWhole(jsonRead::find(value, "right"), 0, maxAsked).value_or(0), session.asked));
    json const* seconds = jsonRead::find(value, "seconds");
    session.seconds =
        seconds != nullptr && seconds->is_number() ? std::clamp(seconds->get<double>(), 0.0, maxSessionSeconds) : 0.0;
    if (json const* items = jsonRead::find(value, "items"))
        session.items = detail::earItemsOf(*items, session.asked, nullptr);
    return session;
}

// A day is kept if it has practice time or at least one usable ear session; a tempo or speed alone
// is not enough.
std::optional<PracticeLog::Day> dayFromJson(json const& value) {
    PracticeLog::Day day;
    day.seconds = nonNegative(value, "seconds");
    day.tempo = nonNegative(value, "tempo");
    day.speed = nonNegative(value, "speed");
    for (auto const& [name, seconds] : jsonRead::object(value, "presets").items())
        if (seconds.is_number() && seconds.get<double>() > 0.0) day.presets[name] = seconds.get<double>();
    for (json const& element : jsonRead::array(value, "ear")) {
        // Counts accepted sessions, so unusable ones take no room.
        if (day.ear.size() >= PracticeLog::maxSessionsPerDay) break;
        if (std::optional<PracticeLog::EarSession> session = sessionFromJson(element))
            day.ear.push_back(std::move(*session));
    }
    if (!(day.seconds > 0.0) && day.ear.empty()) return std::nullopt;
    return day;
}

json sessionToJson(PracticeLog::EarSession const& session) {
    json value = {{"kind", session.kind},
                  {"asked", session.asked},
                  {"right", session.right},
                  {"seconds", detail::tenths(session.seconds)}};
    // Left out when empty; sessionFromJson then finds no 'items' and leaves the map empty.
    if (!session.items.empty()) {
        json items = json::object();
        for (auto const& [id, tally] : session.items) items[id] = {{"asked", tally.asked}, {"right", tally.right}};
        value["items"] = std::move(items);
    }
    return value;
}

}  // namespace

namespace detail {

bool isEarKind(json const* kind) noexcept {
    return jsonRead::isText(kind, "intervals") || jsonRead::isText(kind, "chords") ||
           jsonRead::isText(kind, "scales") || jsonRead::isText(kind, "melodies");
}

// Rounds halves away from zero: 0.25 gives 0.3 and 12.34 gives 12.3.
double tenths(double x) noexcept {
    // From about 1e14 on a double has no tenths to round to, and rounding there would
    // move the value on every save; infinities and NaN stay as they are too.
    if (!(std::fabs(x) < 1e14)) return x;
    return std::round(x * 10.0) / 10.0;
}

// Works in two modes. With `error` set, the first bad item refuses the whole map and leaves a
// reason; with null, bad items are skipped and the good ones returned. Something other than an
// object, or more than 32 items, gives an empty map in both. `asked` is the session's number of
// questions, which no item may exceed.
PracticeLog::EarItems earItemsOf(json const& items, std::int32_t asked, std::string* error) {
    if (!items.is_object()) {
        if (error != nullptr) *error = "'items' is an object: each item's id and its {asked, right}";
        return {};
    }
    if (items.size() > maxItems) {
        if (error != nullptr) *error = "'items' holds at most 32 items";
        return {};
    }
    PracticeLog::EarItems result;
    for (auto const& [id, tally] : items.items()) {
        json const* itemAsked = jsonRead::find(tally, "asked");
        json const* itemRight = jsonRead::find(tally, "right");
        // The order matters: an item's 'asked' must have passed before it is read as the limit for
        // 'right'. In a session of 20, 5 asked and 6 right is refused.
        bool const valid = isItemId(id) && itemAsked != nullptr && jsonRead::isWholeIn(*itemAsked, 1, asked) &&
                           itemRight != nullptr && jsonRead::isWholeIn(*itemRight, 0, itemAsked->get<std::int64_t>());
        if (valid) {
            result[id] = {static_cast<std::int32_t>(itemAsked->get<std::int64_t>()),
                          static_cast<std::int32_t>(itemRight->get<std::int64_t>())};
            continue;
        }
        if (error != nullptr) {
            *error = "each of 'items' is an id of 1 to 16 letters and digits with {\"asked\": 1 to the session's, "
                     "\"right\": 0 to its asked}";
            return {};
        }
    }
    return result;
}

json logToJson(std::map<std::string, PracticeLog::Day> const& days, std::int32_t goalMinutes) {
    json daysJson = json::object();
    for (auto const& [date, day] : days) {
        json presets = json::object();
        for (auto const& [name, seconds] : day.presets) presets[name] = tenths(seconds);
        json value = {{"seconds", tenths(day.seconds)}, {"presets", std::move(presets)}};
        // Tempo and speed are written only when reached; nonNegative reads an absent one back as
        // 0.
        if (day.tempo > 0.0) value["tempo"] = tenths(day.tempo);
        if (day.speed > 0.0) value["speed"] = tenths(day.speed);
        if (!day.ear.empty()) {
            json ear = json::array();
            for (PracticeLog::EarSession const& session : day.ear) ear.push_back(sessionToJson(session));
            value["ear"] = std::move(ear);
        }
        daysJson[date] = std::move(value);
    }
    return {{"version", 1}, {"goal", goalMinutes}, {"days", std::move(daysJson)}};
}

// Adds to `days` without emptying it first. A value that is not an object leaves both outputs
// untouched, while an object without a usable 'goal' sets the goal to 0.
void logFromJson(json const& value, std::map<std::string, PracticeLog::Day>& days, std::int32_t& goalMinutes) {
    if (!value.is_object()) return;
    goalMinutes = static_cast<std::int32_t>(
        clampedWhole(jsonRead::find(value, "goal"), 0, PracticeLog::maxGoalMinutes).value_or(0));
    for (auto const& [date, dayValue] : jsonRead::object(value, "days").items()) {
        // Keys that are not real dates are dropped, because the date arithmetic elsewhere could
        // not reach them.
        if (!daysOf(date) || !dayValue.is_object()) continue;
        if (std::optional<PracticeLog::Day> day = dayFromJson(dayValue)) days[date] = std::move(*day);
    }
}

}  // namespace detail

// Without a path or a readable file the log stays as constructed. Nothing is marked dirty here, so
// entries dropped while reading remain in the file until the next change is saved.
void PracticeLog::load() {
    if (options.path.empty()) return;
    std::optional<json> const value = kv::readJsonFile(options.path, maxSettingsFileBytes);
    if (!value) return;
    detail::logFromJson(*value, days, goalMinutes);
}

// True also when there was nothing to write. On failure `dirty` and unsavedSeconds keep their
// values, which is what lets a later call try again.
bool PracticeLog::save() {
    if (!dirty || options.path.empty()) return true;
    // Keys come from outside (preset names, a supplied date): never let the writer throw.
    std::string const text =
        detail::logToJson(days, goalMinutes).dump(1, ' ', false, json::error_handler_t::replace);
    if (!kv::detail::writeAtomically(options.path, text, options.fileCalls)) return false;
    dirty = false;
    unsavedSeconds = 0.0;
    return true;
}

}  // namespace kv::practice
