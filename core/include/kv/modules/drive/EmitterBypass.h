#pragma once

#include <algorithm>
#include <cmath>

namespace kv::modules::drive {

/// The gain knob of the germanium stages (the fuzz's first stage, the treble boost): a
/// resistor in series with the emitter bypass capacitor, chosen so that the emitter
/// resistance that signals see, R, moves geometrically with the knob: re + R runs from
/// nominal + re at position 0 to smallest + re at position 1 (re: the transistor's own
/// emitter resistance at rest, ohms). Returns the series resistor in ohms: the value that
/// puts R across the nominal resistor, at most 1e9 Ω (1e9 Ω, practically no bypass, once
/// R reaches the nominal value). The bias point does not change: the bypass carries no
/// direct current. Positions outside 0 … 1 act as the ends. Pure; any thread.
inline double bypassSeriesResistor(double position, double re, double nominal = 3900.0,
                                   double smallest = 22.0) noexcept {
    double const p = std::clamp(position, 0.0, 1.0);
    double const r = (nominal + re) * std::pow((smallest + re) / (nominal + re), p) - re;
    if (!(r < 0.999999999 * nominal)) return 1e9;
    return std::min(1e9, nominal * r / (nominal - r));
}

}  // namespace kv::modules::drive
