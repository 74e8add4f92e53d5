/*
 * Turns recent audio into a steady pitch reading for a tuner display. Both listen() forms place
 * the newest samples at the end of `history`, with silence before them, and analyse() filters that
 * stretch, thins it out to a lower rate and runs the detector. steady() then smooths the result
 * using the readings kept from earlier calls. build() sizes everything for one sample rate and
 * forgets those readings.
 */
#include "kv/practice/Tuner.h"

#include <algorithm>
#include <cmath>

#include "kv/engine/PitchTap.h"

namespace kv {

namespace {

constexpr std::uint64_t settleFrames = 64;  ///< decimated samples that let the filter settle
constexpr double quietRms = 0.001;          ///< −60 dBFS
constexpr float unclear = 0.8f;
constexpr std::uint32_t heldMisses = 2;  ///< misses before this one that a reading survives
constexpr float jumpCents = 30.0f;
constexpr float glideShare = 0.4f;

}  // namespace

Tuner::Tuner(double sampleRate) {
    build(sampleRate);
}

void Tuner::build(double sampleRate) {
    rate = sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 48000.0;
    // At 48000 Hz the factor is 4, giving 12000 Hz, a window of 1200 samples and a history of 4 *
    // (1200 + 64) = 5056.
    factor = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rate / 10000.0));
    double const decimated = rate / static_cast<double>(factor);
    auto const length = static_cast<std::uint64_t>(std::llround(0.1 * decimated));
    history.assign(factor * (length + settleFrames), 0.0f);
    window.assign(length, 0.0f);
    // Two sections of a fourth-order Butterworth low-pass below the decimated Nyquist.
    double const cutoff = 0.35 * decimated;
    lowPass[0].setCoefficients(dsp::designBiquad(dsp::BiquadShape::lowPass, rate, cutoff, 0.5412, 0.0));
    lowPass[1].setCoefficients(dsp::designBiquad(dsp::BiquadShape::lowPass, rate, cutoff, 1.3066, 0.0));
    detector.prepare(decimated, length);
    recent = {};
    recentCount = 0;
    shown = {};
    misses = 0;
}

Pitch Tuner::listen(PitchTap const& tap) {
    if (tap.sampleRate() != rate) build(tap.sampleRate());
    std::uint64_t const written = tap.written();
    std::uint64_t const available = written > tap.readPosition ? written - tap.readPosition : 0;
    // Limited by what is new since the read position, by the history and by what the tap can hold;
    // the newest samples are kept.
    std::uint64_t const count = std::min({available, static_cast<std::uint64_t>(history.size()), PitchTap::capacity});
    std::uint64_t const silent = history.size() - count;
    std::fill_n(history.begin(), silent, 0.0f);
    for (std::uint64_t i = 0; i < count; ++i) history[silent + i] = tap.sampleAt(written - count + i);
    return analyse();
}

Pitch Tuner::listen(std::span<float const> samples) noexcept {
    if (!samples.empty()) {
        std::size_t const count = std::min(history.size(), samples.size());
        std::size_t const silent = history.size() - count;
        std::fill_n(history.begin(), silent, 0.0f);
        std::copy(samples.end() - static_cast<std::ptrdiff_t>(count), samples.end(),
                  history.begin() + static_cast<std::ptrdiff_t>(silent));
    }
    return analyse();
}

Pitch Tuner::analyse() noexcept {
    for (dsp::Biquad& section : lowPass) {
        // The history is a separate stretch of sound, not a continuation of the last, so the
        // filters start from rest and the first settleFrames outputs are skipped below.
        section.reset();
        section.process(history);
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < window.size(); ++i) {
        window[i] = history[factor * (settleFrames + i)];
        sum += static_cast<double>(window[i]) * window[i];
    }
    double const level = window.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(window.size()));
    if (level < quietRms) {
        // With the count starting at 0, three misses in a row still show the old reading and the
        // fourth clears it.
        if (shown.frequency > 0.0f && misses <= heldMisses) {
            ++misses;
            return shown;
        }
        recentCount = 0;
        shown = {};
        misses = 0;
        return {};
    }
    Pitch reading = detector.detect(window);
    // Only the frequency is dropped; steady() can still report the low clarity.
    if (reading.clarity < unclear) reading.frequency = 0.0f;
    return steady(reading);
}

Pitch Tuner::steady(Pitch raw) noexcept {
    if (!(raw.frequency > 0.0f)) {
        if (shown.frequency > 0.0f && misses <= heldMisses) {
            ++misses;
            return shown;
        }
        recentCount = 0;
        misses = 0;
        shown = {0.0f, raw.clarity};
        return shown;
    }
    misses = 0;
    recent = {recent[1], recent[2], raw.frequency};
    // Held misses do not reset this count, so the three readings may have a short gap between
    // them. Until there are three, the newest is used as it is.
    recentCount = std::min<std::uint32_t>(recentCount + 1, 3);
    float candidate = raw.frequency;
    if (recentCount == 3) {
        // Three pitched readings in a row: their median, so one stray reading never shows.
        std::array<float, 3> sorted = recent;
        std::sort(sorted.begin(), sorted.end());
        candidate = sorted[1];
    }
    float next = candidate;
    if (shown.frequency > 0.0f) {
        float const cents = 1200.0f * std::log2(candidate / shown.frequency);
        // Small changes glide by a share of the interval: from 440 towards 442 Hz, about 7.9
        // cents, the display moves to about 440.8. A larger jump is taken at once, so a new string
        // shows without sliding.
        if (std::abs(cents) <= jumpCents) next = shown.frequency * std::pow(candidate / shown.frequency, glideShare);
    }
    shown = {next, raw.clarity};
    return shown;
}

}  // namespace kv
