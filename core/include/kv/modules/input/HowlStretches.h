#pragma once

#include <array>

namespace kv::modules::input {

/// The level that fills a fresh spectrum and a fresh level history.
inline constexpr float silentDb = -200.0f;

/// A span of the growth test and the smallest rise over it that counts as a howl
/// growing: fast howls must climb steeply, slow ones steadily.
struct Stretch {
    double seconds;
    float riseDb;
};

inline constexpr std::array<Stretch, 5> stretches{
    {{0.045, 12.0f}, {0.1, 9.0f}, {0.2, 6.0f}, {0.45, 6.0f}, {1.0, 6.0f}}};

}  // namespace kv::modules::input
