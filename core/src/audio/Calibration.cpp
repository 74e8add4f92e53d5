/*
 * Turns a calibration record into JSON and back. Writing keeps the full set of keys, with null for
 * a value that was not measured or set; reading treats null, a missing key and a wrong type alike,
 * as no value. Each field is read on its own, so one bad entry does not discard the others. Some
 * out-of-range numbers are dropped, while others are clamped.
 */
#include "kv/audio/Calibration.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"

namespace kv::audio {

namespace {

// The file is outside input: a number such as 1e20 or 1e300 must never reach a
// conversion to int or float, where it would be undefined behaviour. Integers are
// range-checked before they are converted, floats saturate through the shared reader.
template <typename T>
std::optional<T> read(json const& value, std::string_view key);

template <>
std::optional<int> read<int>(json const& value, std::string_view key) {
    json const* member = jsonRead::find(value, key);
    if (member == nullptr) return std::nullopt;
    constexpr auto low = std::numeric_limits<int>::min();
    constexpr auto high = std::numeric_limits<int>::max();
    if (member->is_number_integer()) {
        // The check has to come before get<int>, which converts without testing the range.
        if (!jsonRead::isWholeIn(*member, low, high)) return std::nullopt;
        return member->get<int>();
    }
    if (member->is_number_float()) {
        double const number = member->get<double>();
        // A float counts when it is whole, so 256.0 reads as 256 while 2.5 gives nothing. Both int
        // limits are exact as doubles, which keeps the comparison exact at the ends.
        if (!std::isfinite(number) || number != std::trunc(number) || number < low || number > high) return std::nullopt;
        return static_cast<int>(number);
    }
    return std::nullopt;
}

template <>
std::optional<float> read<float>(json const& value, std::string_view key) {
    json const* member = jsonRead::find(value, key);
    // Refusing non-finite values here keeps NaN away from the clamps in fromJson, which would pass
    // it through.
    if (member == nullptr || !member->is_number() || !std::isfinite(member->get<double>())) return std::nullopt;
    return jsonRead::floatOr(value, key, 0.0f);
}

json orNull(auto const& field) { return field ? json(*field) : json(nullptr); }

}  // namespace

json Calibration::toJson() const {
    return json{{"input", orNull(input)},
                {"channel", orNull(channel)},
                {"bufferSize", orNull(bufferSize)},
                {"peakDb", orNull(peakDb)},
                {"trimDb", orNull(trimDb)},
                {"noiseFloorDb", orNull(noiseFloorDb)},
                {"gateDb", orNull(gateDb)},
                {"humHz", orNull(humHz)},
                {"guardDb", static_cast<double>(guardDb)}};
}

Calibration Calibration::fromJson(json const& value) {
    Calibration record;
    if (!value.is_object()) return record;
    if (json const* name = jsonRead::find(value, "input"); name != nullptr && name->is_string())
        record.input = name->get<std::string>();
    if (auto const channel = read<int>(value, "channel"); channel && *channel >= 0) record.channel = channel;
    // Zero is refused here, though it is a valid channel index above.
    if (auto const size = read<int>(value, "bufferSize"); size && *size > 0) record.bufferSize = size;
    record.peakDb = read<float>(value, "peakDb");
    // Clamped rather than dropped: a stored 30 becomes 24, while an absent trim stays empty.
    if (auto const trim = read<float>(value, "trimDb")) record.trimDb = std::clamp(*trim, -24.0f, 24.0f);
    record.noiseFloorDb = read<float>(value, "noiseFloorDb");
    if (auto const gate = read<float>(value, "gateDb")) record.gateDb = std::clamp(*gate, -90.0f, -20.0f);
    // Only these three values are kept; 0 is a stored result, distinct from an empty field.
    if (auto const hum = read<int>(value, "humHz"); hum && (*hum == 0 || *hum == 50 || *hum == 60)) record.humHz = hum;
    // The guard is a plain number, not an optional: missing gives 0, and -40 becomes -30.
    record.guardDb = std::clamp(read<float>(value, "guardDb").value_or(0.0f), -30.0f, 0.0f);
    return record;
}

}  // namespace kv::audio
