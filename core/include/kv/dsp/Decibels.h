#pragma once

#include <cmath>
#include <concepts>

namespace kv::dsp {

/// Amplitude decibels and linear gain, for every level, trim and meter in the program.
/// Pure functions, any thread, no allocation. They compute in the precision of their
/// argument: a caller that wants double maths on a float level passes a double, so the
/// float and double paths each keep the exact values they always had. They are not
/// constexpr because std::pow and std::log10 are not (until C++26).
///
/// Power ratios (10·log10) and decay laws are not amplitude levels and stay with their
/// owners.

/// 10^(db/20). +inf gives +inf, −inf gives 0, NaN gives NaN.
template <std::floating_point T>
[[nodiscard]] inline T dbToGain(T db) noexcept {
    return std::pow(T(10), db / T(20));
}

/// 10^(db/20), or exactly 0 at or below floorDb (a fader's bottom is silence, not a small
/// gain; most levels here stop at −100 dB). NaN gives NaN.
template <std::floating_point T>
[[nodiscard]] inline T dbToGain(T db, T floorDb) noexcept {
    return db <= floorDb ? T(0) : dbToGain(db);
}

/// 20·log10(gain): −inf for 0, NaN for a negative or NaN gain.
template <std::floating_point T>
[[nodiscard]] inline T gainToDb(T gain) noexcept {
    return T(20) * std::log10(gain);
}

/// 20·log10(gain), never below floorDb: silence, negative and NaN gains read floorDb.
template <std::floating_point T>
[[nodiscard]] inline T gainToDb(T gain, T floorDb) noexcept {
    T const db = gainToDb(gain);
    return db > floorDb ? db : floorDb;
}

}  // namespace kv::dsp
