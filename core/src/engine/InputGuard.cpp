/*
 * Turns an input gain setting into a linear gain and lowers it when the signal keeps clipping.
 * Settings arrive through atomics with a generation counter, and a block that sees a new
 * generation restarts the correction and the measuring. Peaks are gathered in windows that run on
 * across block borders, and two windows in a row above 0 dB lower the correction.
 */
#include "kv/engine/InputGuard.h"

#include <algorithm>
#include <cmath>

#include "kv/dsp/Decibels.h"

namespace kv {

void InputGuard::setSettings(float newGainDb, bool on, float initialDb) noexcept {
    gainDb.store(newGainDb, std::memory_order_relaxed);
    enabled.store(on, std::memory_order_relaxed);
    initialCorrectionDb.store(std::clamp(initialDb, lowestCorrectionDb, 0.0f), std::memory_order_relaxed);
    // Raised last with release, so a block that acquires the new number also sees the three
    // settings stored above.
    generation.fetch_add(1, std::memory_order_release);
}

void InputGuard::prepare(double sampleRate) noexcept {
    // A window is 10 ms, 480 samples at 48 kHz, and at least one sample even for a rate of zero.
    windowLength =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::max(0.0, std::round(0.01 * sampleRate))));
    windowPeak = 0.0f;
    windowCount = 0;
    overWindows = 0;
}

float InputGuard::process(std::span<float const> samples) noexcept {
    std::uint32_t const now = generation.load(std::memory_order_acquire);
    if (now != seenGeneration) {
        seenGeneration = now;
        correction.store(initialCorrectionDb.load(std::memory_order_relaxed), std::memory_order_relaxed);
        windowPeak = 0.0f;
        windowCount = 0;
        overWindows = 0;
    }
    float const gain = gainDb.load(std::memory_order_relaxed);
    // With the guard off no samples are measured, and 0 dB returns exactly 1 without a conversion.
    if (!enabled.load(std::memory_order_relaxed))
        return gain == 0.0f ? 1.0f : static_cast<float>(dsp::dbToGain(static_cast<double>(gain), -100.0));

    float corrected = correction.load(std::memory_order_relaxed);
    for (float const x : samples) {
        windowPeak = std::max(windowPeak, std::fabs(x));
        if (++windowCount < windowLength) continue;
        // The floor keeps a silent window from taking the logarithm of zero.
        float const peakDb = windowPeak <= 1e-5f ? -100.0f : dsp::gainToDb(windowPeak);
        float const level = peakDb + gain + corrected;
        if (level <= 0.0f) {
            overWindows = 0;
        } else if (overWindows++ > 0) {
            // A second clipped window in a row: one window alone may be a pick attack.
            overWindows = 0;
            // The extra 3 dB is headroom: a level of +2 dB lowers the correction by 5 dB, which
            // puts the same peak at -3 dB.
            corrected = std::max(lowestCorrectionDb, corrected - (level + 3.0f));
        }
        windowPeak = 0.0f;
        windowCount = 0;
    }
    correction.store(corrected, std::memory_order_relaxed);
    return static_cast<float>(dsp::dbToGain(static_cast<double>(gain + corrected), -100.0));
}

}  // namespace kv
