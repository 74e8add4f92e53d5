/*
 * Reads drum patterns from JSON, writes them back, and answers which bar plays at a given place in
 * the song and where its steps fall. Reading checks each field before using it and stops at the
 * first problem with a message, so a returned pattern has bars of exactly the declared step count.
 * Writing leaves out what reading would fill in again, such as silent lanes and the default
 * landing. For playback, bar numbers count from zero and repeat through the bar list, with a fill
 * replacing the last bar of each group and a landing offered for the bar after it.
 */
#include "kv/drums/DrumPattern.h"

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"

#include <algorithm>
#include <bit>

namespace kv::drums {

namespace {

using jsonRead::isWholeIn;

// Lives as long as the program, so barAt can return a reference to it when there are no bars.
Bar const emptyBar{};

// Keeps the result from 0 to divisor - 1 for negative values too: -1 with divisor 4 gives 3, where
// % alone gives -1. The divisor must be positive.
std::int64_t floorMod(std::int64_t value, std::int64_t divisor) noexcept {
    std::int64_t const rest = value % divisor;
    return rest < 0 ? rest + divisor : rest;
}

std::optional<Drum> laneNamed(std::string_view name) noexcept {
    for (std::size_t i = 0; i < drumCount; ++i)
        if (drumNames[i] == name) return Drum(i);
    return std::nullopt;
}

/// The whole UTF-8 character starting at `index`, so a message never splits one.
std::string characterAt(std::string const& text, std::size_t index) {
    // The lead byte tells the length of the character. If the text ends early, substr returns just
    // what is left.
    auto const lead = static_cast<unsigned char>(text[index]);
    std::size_t length = 1;
    if (lead >= 0xF0) length = 4;
    else if (lead >= 0xE0) length = 3;
    else if (lead >= 0xC0) length = 2;
    return text.substr(index, length);
}

std::optional<Bar> readBar(json const& value, std::int32_t steps, std::string& error) {
    if (!value.is_object()) {
        error = "a bar is an object of lanes";
        return std::nullopt;
    }
    // Every step starts silent, so lanes the object doesn't name need no further work.
    Bar bar(std::size_t(steps), Step{});
    // The object keeps its keys sorted, so problems are reported in key order.
    for (auto const& [key, lane] : value.items()) {
        auto const drum = laneNamed(key);
        if (!drum) {
            error = "unknown drum '" + key + "'";
            return std::nullopt;
        }
        if (!lane.is_string()) {
            error = "lane '" + key + "' is a string of steps";
            return std::nullopt;
        }
        std::string const& text = lane.get_ref<std::string const&>();
        std::int32_t step = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            char const c = text[i];
            // Spaces, tabs and bar marks are for the reader's eye and take no step, so "X.|x." is
            // four steps.
            if (c == ' ' || c == '\t' || c == '|') continue;
            float velocity = 0.0f;
            switch (c) {
            case '-':
            case '.': velocity = 0.0f; break;
            case 'X': velocity = 1.0f; break;
            case 'x': velocity = 0.75f; break;
            case 'o': velocity = 0.35f; break;
            default:
                error = "lane '" + key + "' has '" + characterAt(text, i) + "', not one of X x o . -";
                return std::nullopt;
            }
            // Checked before the write, so the index stays inside the bar, and only when a real
            // step arrives, so separators after the last step are still accepted.
            if (step == steps) {
                error = "lane '" + key + "' has more than " + std::to_string(steps) + " steps";
                return std::nullopt;
            }
            bar[std::size_t(step)][std::size_t(*drum)] = velocity;
            ++step;
        }
        if (step != steps) {
            error = "lane '" + key + "' has " + std::to_string(step) + " steps, not " + std::to_string(steps);
            return std::nullopt;
        }
    }
    return bar;
}

json barJson(Bar const& bar, std::int32_t steps, std::int32_t numerator) {
    // Steps per beat for placing the '|' marks: 16 steps with numerator 4 gives 4, as in
    // "X...|x...|x...|x...". Zero means no marks, used when the steps don't divide evenly or a
    // beat would hold a single step.
    std::int32_t const group = numerator > 0 && steps % numerator == 0 && steps / numerator >= 2 ? steps / numerator : 0;
    json object = json::object();
    for (std::size_t lane = 0; lane < drumCount; ++lane) {
        auto const velocity = [&](std::int32_t step) {
            // A bar shorter than the step count reads as silent past its end.
            return std::size_t(step) < bar.size() ? bar[std::size_t(step)][lane] : 0.0f;
        };
        bool hit = false;
        for (std::int32_t step = 0; step < steps; ++step) hit = hit || velocity(step) > 0.0f;
        if (!hit) continue;
        std::string text;
        for (std::int32_t step = 0; step < steps; ++step) {
            if (group > 0 && step > 0 && step % group == 0) text += '|';
            float const v = velocity(step);
            // Velocities are rounded down to the levels the text can hold, so 0.9 is written as
            // 'x' and reads back as 0.75. Anything audible below 0.75 becomes 'o', which reads
            // back as 0.35.
            text += v <= 0.0f ? '.' : v >= 1.0f ? 'X' : v >= 0.75f ? 'x' : 'o';
        }
        object[std::string(drumNames[lane])] = text;
    }
    return object;
}

}  // namespace

// A single full crash on the first step. A step count of zero or less gives an empty bar.
Bar DrumPattern::defaultLanding(std::int32_t steps) {
    Bar bar(std::size_t(std::max(steps, 0)), Step{});
    if (!bar.empty()) bar.front()[std::size_t(Drum::crash)] = 1.0f;
    return bar;
}

std::optional<DrumPattern> DrumPattern::fromJson(json const& value, std::string& error) {
    // A 'format' that is present but not a string makes value() throw instead of reaching this
    // error, so callers must be ready for exceptions; 'name' and 'style' behave the same.
    if (!value.is_object() || value.value("format", std::string()) != "korvel-drums") {
        error = "not a drum pattern (its 'format' is not 'korvel-drums')";
        return std::nullopt;
    }
    auto const version = value.find("version");
    if (version == value.end() || !isWholeIn(*version, 1, 1)) {
        error = "a drum pattern of a version this build does not read";
        return std::nullopt;
    }
    DrumPattern pattern;
    pattern.name = value.value("name", std::string());
    pattern.style = value.value("style", std::string());
    if (pattern.name.empty()) {
        error = "a drum pattern needs a 'name'";
        return std::nullopt;
    }
    if (auto const meter = value.find("timeSignature"); meter != value.end()) {
        if (!meter->is_array() || meter->size() != 2 || !(*meter)[0].is_number_integer() ||
            !(*meter)[1].is_number_integer()) {
            error = "'timeSignature' is two whole numbers";
            return std::nullopt;
        }
        json const& denominator = (*meter)[1];
        // The range check runs first, so the bit test sees only a small positive number. It leaves
        // 1, 2, 4, 8 and 16 as denominators: 6/8 passes and 4/6 does not.
        bool const plays = isWholeIn((*meter)[0], 1, 16) && isWholeIn(denominator, 1, 16) &&
                           std::has_single_bit(denominator.get<std::uint64_t>());
        if (!plays) {
            error = "'timeSignature' is not one the transport plays";
            return std::nullopt;
        }
        pattern.timeSignature = {(*meter)[0].get<std::int32_t>(), denominator.get<std::int32_t>()};
    }
    auto const steps = value.find("steps");
    if (steps == value.end() || !isWholeIn(*steps, 1, 64)) {
        error = "'steps' is a whole number from 1 to 64";
        return std::nullopt;
    }
    pattern.steps = steps->get<std::int32_t>();
    if (auto const swing = value.find("swing"); swing != value.end()) {
        if (!swing->is_number() || !(swing->get<double>() >= 0.5 && swing->get<double>() <= 0.75)) {
            error = "'swing' is a number from 0.5 to 0.75";
            return std::nullopt;
        }
        pattern.swing = swing->get<double>();
    }
    auto const bars = value.find("bars");
    if (bars == value.end() || !bars->is_array() || bars->empty() || bars->size() > 16) {
        error = "'bars' is a list of 1 to 16 bars";
        return std::nullopt;
    }
    for (json const& entry : *bars) {
        auto bar = readBar(entry, pattern.steps, error);
        if (!bar) return std::nullopt;
        pattern.bars.push_back(std::move(*bar));
    }
    // An explicit null means the same as no fill at all.
    if (auto const fill = value.find("fill"); fill != value.end() && !fill->is_null()) {
        pattern.fill = readBar(*fill, pattern.steps, error);
        if (!pattern.fill) return std::nullopt;
    }
    auto const landing = value.find("afterFill");
    // Unlike 'fill', a missing key and null differ here: missing gives the default crash landing,
    // while null leaves the pattern with none.
    if (landing == value.end()) {
        pattern.afterFill = defaultLanding(pattern.steps);
    } else if (!landing->is_null()) {
        std::string reason;
        pattern.afterFill = readBar(*landing, pattern.steps, reason);
        if (!pattern.afterFill) {
            error = "'afterFill': " + reason;
            return std::nullopt;
        }
    }
    return pattern;
}

json DrumPattern::toJson(std::string const& description) const {
    json object = {{"format", "korvel-drums"},
                   {"version", 1},
                   {"name", name},
                   {"style", style},
                   {"timeSignature", json::array({timeSignature.numerator, timeSignature.denominator})},
                   {"steps", steps}};
    if (!description.empty()) object["description"] = description;
    // 0.5 is straight time, which delays no step.
    if (swing != 0.5) object["swing"] = swing;
    json barList = json::array();
    for (Bar const& bar : bars) barList.push_back(barJson(bar, steps, timeSignature.numerator));
    object["bars"] = std::move(barList);
    if (fill) object["fill"] = barJson(*fill, steps, timeSignature.numerator);
    // The null has to be written out, because a missing key would read back as the default
    // landing.
    if (!afterFill)
        object["afterFill"] = nullptr;
    else if (*afterFill != defaultLanding(steps))
        object["afterFill"] = barJson(*afterFill, steps, timeSignature.numerator);
    return object;
}

std::string DrumPattern::describe() const {
    std::string meter = std::to_string(timeSignature.numerator) + "/" + std::to_string(timeSignature.denominator);
    return style.empty() ? meter : style + ", " + meter;
}

// A fill wins over the regular bar, but the bar count still advances beneath it: with 2 bars and a
// fill every 4, bar 3 plays the fill and bar 4 plays the first bar again.
Bar const& DrumPattern::barAt(std::int64_t bar, std::int32_t fillEvery) const noexcept {
    if (isFill(bar, fillEvery)) return *fill;
    if (bars.empty()) return emptyBar;
    return bars[std::size_t(floorMod(bar, std::int64_t(bars.size())))];
}

// With a fill every 4 bars, bars 3, 7 and 11 are fills. Zero or less turns fills off.
bool DrumPattern::isFill(std::int64_t bar, std::int32_t fillEvery) const noexcept {
    // (bar + 1) a multiple of fillEvery, written so that it cannot overflow.
    return fillEvery > 0 && fill.has_value() && floorMod(bar, fillEvery) == fillEvery - 1;
}

// The landing falls on the bar after a fill, so bars 4 and 8 for a fill every 4. Bar 0 is left out
// because no fill came before it. The pointer refers into the pattern and is null when there is
// nothing to add.
Bar const* DrumPattern::landingAt(std::int64_t bar, std::int32_t fillEvery) const noexcept {
    if (bar > 0 && afterFill && fillEvery > 0 && fill && floorMod(bar, fillEvery) == 0) return &*afterFill;
    return nullptr;
}

// Measured in quarter notes from the bar's start. Swing is the point within each pair of steps
// where the odd one falls: in 4/4 with 16 steps a step is 0.25 long, so at swing 0.75 step 1 moves
// from 0.25 to 0.375.
double DrumPattern::stepPosition(std::int32_t step) const noexcept {
    double const length = double(timeSignature.numerator) * 4.0 / double(timeSignature.denominator) / double(steps);
    double position = double(step) * length;
    if (step % 2 != 0) position += (swing - 0.5) * 2.0 * length;
    return position;
}

}  // namespace kv::drums
