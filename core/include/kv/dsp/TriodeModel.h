#pragma once

namespace kv::dsp {

/// The static equations of a triode: plate current after Koren's model and a smooth
/// grid-current law that conducts from about 0 V grid-to-cathode upwards. Volts, amperes,
/// farads. Pure and immutable; costly (logarithms and powers), so the real-time stages
/// read a table built from it instead (TriodeLoadLine).
struct TriodeModel {
    double mu = 100;             // amplification factor
    double ex = 1.4;             // plate-current exponent
    double kg1 = 1060;           // plate-current divisor
    double kp = 600;             // knee parameter
    double kvb = 300;            // knee voltage term (V²)
    double gridScale = 6e-4;     // grid-current scale (A)
    double gridExponent = 1.35;  // grid-current exponent
    double gridKnee = 14;        // grid-current knee sharpness (1/V)
    double gridLeakage = 2e-8;   // grid current at and below cut-off (A)
    double cgk = 1.6e-12;        // grid-to-cathode capacitance
    double cgp = 1.7e-12;        // grid-to-plate capacitance

    /// Plate current for the plate and grid voltages (both against the cathode); 0 when
    /// the plate is not above the cathode.
    [[nodiscard]] double plateCurrent(double plateVoltage, double gridCathodeVoltage) const noexcept;
    /// Grid current: the leakage below cut-off, rising steeply once the grid goes positive.
    [[nodiscard]] double gridCurrent(double gridCathodeVoltage) const noexcept;
};

/// The common small preamp triode of guitar amplifiers.
inline constexpr TriodeModel twelveAX7{};

namespace detail {
/// ln(1 + e^z), exact enough for doubles: above 36 it equals z to rounding.
double softplus(double z) noexcept;
}  // namespace detail

}  // namespace kv::dsp
