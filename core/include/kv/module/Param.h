#pragma once

#include "kv/module/LinearRamp.h"
#include "kv/module/ParamSpec.h"

#include <atomic>
#include <cstdint>

namespace kv {

namespace detail {
/// Step 2 and 3 of every write: snaps v to the grid measured from min (k rounded halves
/// away from zero), then clamps it to [min, max] with min winning an empty range. NaN
/// passes through. Any thread.
float snapAndClamp(ParamSpec const& spec, float v) noexcept;
}  // namespace detail

/// One live module parameter: its spec (the leading part) and its run-time state.
///
/// Threads: `setValue`, `setNormalizedValue`, `get` and `pressCount` may be called from
/// any thread and never block or allocate; `value` and `presses` are the only state they
/// share. `ramp` belongs to the audio thread once the owning instance is prepared (the
/// instance retargets it at each block start; the module steps it per sample). The spec
/// fields and `fixed` are written on the control thread only, while the instance is not
/// running (at construction, or when a gear voice dresses a new instance).
///
/// Not copyable or movable: module instances keep pointers to their parameters.
class Param : public ParamSpec {
public:
    /// value = defaultValue, the ramp resting there with length 0, no presses, not fixed.
    Param() noexcept : Param(ParamSpec{}) {}
    explicit Param(ParamSpec const& spec) noexcept;
    Param(Param const&) = delete;
    Param& operator=(Param const&) = delete;

    // Any thread.

    /// Snaps v to the step grid (min + k × step, k rounded halves away from zero), clamps
    /// it to [min, max] (min wins in an empty range) and stores it. NaN, and any value on
    /// a fixed parameter, are ignored. A momentary parameter counts a press when the value
    /// rises from below 0.5 to 0.5 or more. Returns the value held after the call.
    float setValue(float v) noexcept;

    /// Sets the value from a 0..1 position (clamped; NaN ignored) through the mapping:
    /// linear, logarithmic min × (max / min)^x, or skewed min + (max − min) × x^(1 / skew);
    /// then as setValue. A position whose mapping gives NaN (a logarithmic range that does
    /// not start above zero) is ignored. Returns the value held after the call.
    float setNormalizedValue(float x) noexcept;

    /// The value last set as a 0..1 position, the inverse of setNormalizedValue's mapping:
    /// 0 when min is not below max; otherwise the value clamped to min..max gives
    /// (v − min) / (max − min), ln(v / min) / ln(max / min) or that linear position
    /// raised to the skew. Not clamped further: a logarithmic range that does not start
    /// above zero may give NaN, which callers treat as unknown.
    float normalizedValue() const noexcept;

    /// The value last set.
    float get() const noexcept { return value.load(std::memory_order_relaxed); }

    /// Rises through 0.5 since construction. Wraps; never reset. A consumer keeps the
    /// count it last saw (taking the count at prepare and reset as seen) and treats the
    /// difference as the number of new presses.
    std::int32_t pressCount() const noexcept { return presses.load(std::memory_order_relaxed); }

    // Run-time state, in this order.
    std::atomic<float> value;  ///< written by the control side, read per block
    LinearRamp ramp;           ///< audio thread
    std::atomic<std::int32_t> presses{0};
    bool fixed = false;  ///< set by gear voices and pack modules: writes are ignored

private:
    void store(float v) noexcept;
};

/// The kind types: a Param with the fields that every parameter of its kind shares
/// already set. They add nothing else, so a module's `Params` record is a plain list of
/// Params in declaration order.

/// A continuous knob: the module gives every spec field.
class FloatParam : public Param {
public:
    explicit FloatParam(ParamSpec spec) noexcept;
};

/// A whole number: step 1.
class IntParam : public Param {
public:
    explicit IntParam(ParamSpec spec) noexcept;
};

/// An option index: min 0, max = number of choices − 1, step 1.
class ChoiceParam : public Param {
public:
    explicit ChoiceParam(ParamSpec spec) noexcept;
};

/// On/off: min 0, max 1, step 1.
class BoolParam : public Param {
public:
    explicit BoolParam(ParamSpec spec) noexcept;
};

/// A momentary button: min 0, max 1, step 1, default 0, momentary.
class TriggerParam : public Param {
public:
    explicit TriggerParam(ParamSpec spec) noexcept;
};

}  // namespace kv
