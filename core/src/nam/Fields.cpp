/*
 * Converts JSON values into ints, bools, floats, lists and activation settings, and throws
 * ModelError when a value has the wrong type or a required member is missing. The readers that
 * take a key look the member up and pass it to the matching converter, with the key as the name
 * used in the error text. An optional reader returns its fallback only when the lookup finds
 * nothing, so a member that is there with the wrong type still throws.
 */
#include "Fields.h"

#include <cmath>
#include <climits>

namespace kv::nam::detail {

void fail(std::string const& reason) { throw ModelError(reason); }

namespace {
// "'key' problem", built by appending (g++ 12 warns falsely on chained + of strings here).
[[noreturn]] void failAbout(std::string_view key, std::string_view problem) {
    std::string reason;
    // The 3 extra characters are the two quotes and the space.
    reason.reserve(key.size() + problem.size() + 3);
    reason.append("'").append(key).append("' ").append(problem);
    fail(reason);
}
}  // namespace

json const& required(json const& object, std::string_view key) {
    if (!object.is_object()) fail("a configuration is not an object");
    json const* value = jsonRead::find(object, key);
    if (value == nullptr) fail("the configuration lacks '" + std::string(key) + "'");
    return *value;
}

int toInt(json const& value, std::string_view what) {
    // This JSON library also reports unsigned values as integers, hence the second test. Read as
    // int64, an unsigned value of 2^63 or more would turn negative and be clamped to INT_MIN
    // instead of INT_MAX.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        auto const v = value.get<std::int64_t>();
        return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    }
    if (value.is_number_unsigned()) {
        auto const v = value.get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
    }
    if (value.is_number_float()) {
        // Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
        double const v = std::trunc(value.get<double>());
        // Only NaN differs from itself. It has to be caught here, as both range tests below would
        // be false for it and the cast to int would be undefined.
        if (!(v == v)) failAbout(what, "is not a number");
        // The bounds are tested before the cast, because casting a double outside int's range is
        // undefined. 3e9 gives INT_MAX, and infinities end at the matching limit.
        return v >= static_cast<double>(INT_MAX) ? INT_MAX : v <= static_cast<double>(INT_MIN) ? INT_MIN : static_cast<int>(v);
    }
    failAbout(what, "is not a number");
}

bool toBool(json const& value, std::string_view what) {
    if (!value.is_boolean()) failAbout(what, "is not true or false");
    return value.get<bool>();
}

float toFloat(json const& value, std::string_view what) {
    if (!value.is_number()) failAbout(what, "is not a number");
    return static_cast<float>(value.get<double>());
}

int requiredInt(json const& object, std::string_view key) { return toInt(required(object, key), key); }

int optionalInt(json const& object, std::string_view key, int fallback) {
    json const* value = jsonRead::find(object, key);
    return value == nullptr ? fallback : toInt(*value, key);
}

bool requiredBool(json const& object, std::string_view key) { return toBool(required(object, key), key); }

bool optionalBool(json const& object, std::string_view key, bool fallback) {
    json const* value = jsonRead::find(object, key);
    return value == nullptr ? fallback : toBool(*value, key);
}

// Elements follow toInt, so [1, 2.7] gives {1, 2}. An empty array gives an empty list, and a bad
// element is reported under the list's name without its index.
std::vector<int> intList(json const& value, std::string_view what) {
    if (!value.is_array()) failAbout(what, "is not a list");
    std::vector<int> list;
    list.reserve(value.size());
    for (json const& element : value) list.push_back(toInt(element, what));
    return list;
}

ActivationSpec readActivation(json const& value) {
    std::string name;
    json const* parameters = nullptr;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object()) {
        json const& type = required(value, "type");
        if (!type.is_string()) fail("an activation's 'type' is not a name");
        name = type.get<std::string>();
        parameters = &value;
    } else {
        fail("an activation is neither a name nor an object");
    }

    ActivationSpec spec;
    // Parameters exist only in the object form. An activation given as a plain name therefore
    // takes every fallback: "LeakyReLU" alone gets a slope of 0.01.
    auto parameter = [&](std::string_view key, float fallback) {
        json const* found = parameters == nullptr ? nullptr : jsonRead::find(*parameters, key);
        return found == nullptr ? fallback : toFloat(*found, key);
    };
    if (name == "Tanh") {
        spec.kind = ActivationKind::tanh;
    } else if (name == "Fasttanh") {
        spec.kind = ActivationKind::fastTanh;
    } else if (name == "Hardtanh") {
        spec.kind = ActivationKind::hardTanh;
    } else if (name == "ReLU") {
        spec.kind = ActivationKind::relu;
    } else if (name == "LeakyReLU") {
        spec.kind = ActivationKind::leakyRelu;
        spec.negativeSlope = parameter("negative_slope", 0.01f);
    } else if (name == "PReLU") {
        spec.kind = ActivationKind::prelu;
        json const* one = parameters == nullptr ? nullptr : jsonRead::find(*parameters, "negative_slope");
        json const* list = parameters == nullptr ? nullptr : jsonRead::find(*parameters, "negative_slopes");
        // A single slope wins over a list when both are present. With neither, the spec keeps its
        // default slope.
        if (one != nullptr) {
            spec.negativeSlope = toFloat(*one, "negative_slope");
        } else if (list != nullptr) {
            if (!list->is_array()) fail("'negative_slopes' is not a list");
            // Set even for an empty list, so a list that was given but holds nothing can be told
            // apart from no list.
            spec.hasSlopeList = true;
            spec.slopes.reserve(list->size());
            for (json const& slope : *list) spec.slopes.push_back(toFloat(slope, "negative_slopes"));
        }
    } else if (name == "Sigmoid") {
        spec.kind = ActivationKind::sigmoid;
    } else if (name == "SiLU") {
        spec.kind = ActivationKind::silu;
    } else if (name == "Hardswish") {
        spec.kind = ActivationKind::hardSwish;
    } else if (name == "Softsign") {
        spec.kind = ActivationKind::softSign;
    } else if (name == "LeakyHardtanh" || name == "LeakyHardTanh") {
        // Names are compared with exact case, so both spellings are listed.
        spec.kind = ActivationKind::leakyHardTanh;
        spec.minValue = parameter("min_val", -1.0f);
        spec.maxValue = parameter("max_val", 1.0f);
        spec.minSlope = parameter("min_slope", 0.01f);
        spec.maxSlope = parameter("max_slope", 0.01f);
    } else {
        fail("unknown activation '" + name + "'");
    }
    return spec;
}

}  // namespace kv::nam::detail
