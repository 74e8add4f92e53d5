#pragma once

#include <array>
#include <string_view>

#include "kv/base/Transport.h"
#include "kv/module/ParamSpec.h"

namespace kv::modules::modulation {

/// The note lengths a "sync" parameter offers; index 0 lets the module's own rate or
/// time rule.
inline constexpr std::array<std::string_view, 10> syncChoices{
    "Free", "1 bar", "1/2", "1/4", "1/4 dotted", "1/4 triplet", "1/8", "1/8 dotted", "1/8 triplet", "1/16"};

/// The length of each choice in quarter notes. "Free" is unused and "1 bar" depends on the
/// time signature (see `barQuarterNotes`), so both hold 0.
inline constexpr std::array<double, 10> syncQuarterNotes{0.0,       0.0, 2.0,  1.0,       1.5,
                                                         2.0 / 3.0, 0.5, 0.75, 1.0 / 3.0, 0.25};

/// The "sync" parameter, the same in every module that follows the tempo.
inline constexpr ParamSpec syncParamSpec{.id = "sync",
                                         .name = "Sync",
                                         .kind = ParamKind::choice,
                                         .max = 9.0f,
                                         .step = 1.0f,
                                         .choices = syncChoices};

/// True when the transport carries a tempo a synced time can be taken from: finite and
/// above 0.
bool hasTempo(Transport const& transport) noexcept;

/// The bar length in quarter notes: numerator × 4 ÷ denominator. A signature that cannot
/// be a time signature (a zero numerator or denominator, or one that a host sent as a
/// negative number and arrived wrapped past 2^31) counts as 4/4, so that a synced LFO
/// never gets a cycle of zero length and a synced delay never an infinite time.
double barQuarterNotes(Transport const& transport) noexcept;

/// The synced length in quarter notes for a "sync" value (rounded to the nearest choice),
/// or 0 when the module runs free: "Free", a value outside the table, or no tempo.
/// Always finite and, when not 0, above 0.
double syncedQuarterNotes(float syncValue, Transport const& transport) noexcept;

}  // namespace kv::modules::modulation
