/*
 * Holds a parameter's value and snaps incoming values to its step and range. setValue takes plain
 * units and setNormalizedValue a 0 to 1 position bent by the mapping; both pass through
 * snapAndClamp and then store, and normalizedValue goes the other way. The typed constructors
 * adjust the spec before the base Param copies it, so value and ramp start from the finished
 * default.
 */
#include "kv/module/Param.h"

#include <algorithm>
#include <cmath>

namespace kv {

namespace detail {

float snapAndClamp(ParamSpec const& spec, float v) noexcept {
    // Steps count from min, not zero, and the clamp follows because rounding can overshoot: with
    // min 0, max 10 and step 4, 10 rounds to 12 and comes back to 10.
    if (spec.step > 0.0f) v = std::round((v - spec.min) / spec.step) * spec.step + spec.min;
    if (v > spec.max) v = spec.max;
    // Tested last, so min wins when max lies below it; NaN fails both tests and passes through.
    if (spec.min > v) v = spec.min;
    return v;
}

}  // namespace detail

namespace {

ParamSpec withKind(ParamSpec spec, ParamKind kind) noexcept {
    spec.kind = kind;
    return spec;
}

ParamSpec toggleSpec(ParamSpec spec) noexcept {
    spec.kind = ParamKind::toggle;
    spec.min = 0.0f;
    spec.max = 1.0f;
    spec.step = 1.0f;
    return spec;
}

}  // namespace

Param::Param(ParamSpec const& spec) noexcept : ParamSpec(spec), value(spec.defaultValue) {
    ramp.jumpTo(spec.defaultValue);
}

float Param::setValue(float v) noexcept {
    if (std::isnan(v) || fixed) return get();
    store(detail::snapAndClamp(*this, v));
    return get();
}

float Param::setNormalizedValue(float x) noexcept {
    if (std::isnan(x) || fixed) return get();
    x = x > 1.0f ? 1.0f : (x < 0.0f ? 0.0f : x);
    float v = 0.0f;
    switch (mapping) {
        case ParamMapping::logarithmic:
            v = min * std::pow(max / min, x);
            break;
        case ParamMapping::skewed:
            v = min + (max - min) * std::pow(x, 1.0f / skew);
            break;
        case ParamMapping::linear:
        default:
            v = min + x * (max - min);
            break;
    }
    v = detail::snapAndClamp(*this, v);
    // A logarithmic range with min 0 gives 0 * infinity, which is NaN, at x above 0; the old value
    // then stays.
    if (std::isnan(v)) return get();
    store(v);
    return get();
}

float Param::normalizedValue() const noexcept {
    if (!(min < max)) return 0.0f;
    float const v = std::clamp(get(), min, max);
    switch (mapping) {
        case ParamMapping::logarithmic:
            return std::log(v / min) / std::log(max / min);
        case ParamMapping::skewed:
            return std::pow((v - min) / (max - min), skew);
        case ParamMapping::linear:
        default:
            return (v - min) / (max - min);
    }
}

void Param::store(float v) noexcept {
    if (!flags.momentary) {
        value.store(v, std::memory_order_relaxed);
        return;
    }
    // One exchange, so that a rise between two audio blocks is never lost to a racing write.
    float const old = value.exchange(v, std::memory_order_relaxed);
    // Counts only the crossing of 0.5: 0 to 1 adds a press, 1 to 1 adds none.
    if (old < 0.5f && v >= 0.5f) presses.fetch_add(1, std::memory_order_relaxed);
}

FloatParam::FloatParam(ParamSpec spec) noexcept : Param(withKind(spec, ParamKind::continuous)) {}

IntParam::IntParam(ParamSpec spec) noexcept
    : Param([&] {
          spec.kind = ParamKind::integer;
          spec.step = 1.0f;
          return spec;
      }()) {}

ChoiceParam::ChoiceParam(ParamSpec spec) noexcept
    : Param([&] {
          spec.kind = ParamKind::choice;
          spec.min = 0.0f;
          // Three options give 0 to 2; none give a max of -1, which problems() reports.
          spec.max = static_cast<float>(spec.choices.size()) - 1.0f;
          spec.step = 1.0f;
          return spec;
      }()) {}

BoolParam::BoolParam(ParamSpec spec) noexcept : Param(toggleSpec(spec)) {}

TriggerParam::TriggerParam(ParamSpec spec) noexcept
    : Param([&] {
          spec = toggleSpec(spec);
          spec.defaultValue = 0.0f;
          spec.flags.momentary = true;
          return spec;
      }()) {}

}  // namespace kv
