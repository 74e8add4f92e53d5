/*
 * Holds two fixed riffs as note lists and turns note lists into guitar audio without any
 * recording. One renderer runs its own plucked-string loop per note; the other renders each note
 * through renderDiNote and mixes the results. Both add their notes into one buffer and scale the
 * sum to a chosen peak. The noise is seeded, so the same notes and options give the same phrase,
 * and the two shared phrases are rendered once and kept.
 */
#include "kv/render/TestRiff.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>

#include "kv/dsp/Biquad.h"
#include "kv/dsp/Decibels.h"
#include "kv/dsp/PluckedString.h"

namespace kv::render {
namespace {

// Equal temperament around A at 440 Hz: note 69 gives 440, note 81 gives 880 and note 40 about
// 82.4.
double frequencyOf(std::int32_t note) {
    return 440.0 * std::exp2((note - 69) / 12.0);
}

/// The 10 Hz one-pole DC blocker both renderers end with.
void blockDc(std::vector<float>& samples, double rate) {
    double const e = std::exp(-2.0 * std::numbers::pi * 10.0 / rate);
    double previousIn = 0.0, previousOut = 0.0;
    for (float& sample : samples) {
        double const x = sample;
        double const y = x - previousIn + e * previousOut;
        previousIn = x;
        previousOut = y;
        sample = static_cast<float>(y);
    }
}

float peakOf(std::vector<float> const& samples) {
    float peak = 0.0f;
    for (float v : samples) peak = std::max(peak, std::abs(v));
    return peak;
}

/// Scales `samples` to peak at `peakDb` (silence stays silent).
void normalise(std::vector<float>& samples, float peakDb) {
    float const peak = peakOf(samples);
    // Silence has no peak to scale from, and dividing by zero would fill the buffer with NaN.
    if (peak <= 0.0f) return;
    double const target = dsp::dbToGain(static_cast<double>(peakDb), -100.0);
    auto const scale = static_cast<float>(target / peak);
    for (float& v : samples) v *= scale;
}

/// The pluck noise: a permuted 64-bit linear congruential generator, one stream per note.
class PluckNoise {
public:
    // The increment must be odd for the generator to run through its full period; renderGuitar
    // passes 2 * i + 1.
    PluckNoise(std::uint64_t seed, std::uint64_t increment) : state(seed), increment(increment) {}
    double next() {
        state = state * 6364136223846793005ULL + increment;
        auto const mixed = static_cast<std::uint32_t>(((state >> 45) ^ (state >> 27)));
        std::uint32_t const rotated = std::rotr(mixed, static_cast<int>(state >> 59));
        // The top 24 bits scale to the range from 0 up to 2, and taking 1 away gives noise from -1
        // up to, but not including, 1.
        return static_cast<double>(rotated >> 8) * std::ldexp(1.0, -23) - 1.0;
    }

private:
    std::uint64_t state;
    std::uint64_t increment;
};

}  // namespace

std::vector<PluckedNote> strum(double start, std::span<int const> notes, double length, float level,
                               double spread) {
    std::vector<PluckedNote> chord;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        // Later strings start later but are shortened by the same offset, so the chord ends
        // together. With start 0.6, length 0.5 and spread 0.012, the third note starts at 0.624,
        // lasts 0.476 and ends at 1.1. The length must exceed the last offset.
        double const offset = static_cast<double>(i) * spread;
        chord.push_back({start + offset, notes[i], length - offset, level, false});
    }
    return chord;
}

std::vector<PluckedNote> testRiff() {
    std::vector<PluckedNote> riff;
    for (int k = 0; k < 4; ++k) riff.push_back({k * 0.15, 40, 0.13, 0.9f, true});
    constexpr std::array<int, 3> power{45, 52, 57};
    for (PluckedNote const& n : strum(0.6, power, 0.5, 0.9f, 0.012)) riff.push_back(n);
    constexpr std::array<int, 4> lick{64, 67, 69, 71};
    constexpr std::array<float, 4> lickLevels{0.4f, 0.6f, 0.8f, 1.0f};
    // The four notes rise in level, so a level-dependent sound is heard from soft to loud.
    for (int k = 0; k < 4; ++k) riff.push_back({1.15 + k * 0.18, lick[k], 0.2, lickLevels[k], false});
    constexpr std::array<int, 6> major{40, 47, 52, 56, 59, 64};
    for (PluckedNote const& n : strum(1.9, major, 0.6, 0.7f, 0.012)) riff.push_back(n);
    return riff;
}

std::vector<PluckedNote> fullRangeRiff() {
    std::vector<PluckedNote> riff;
    auto const add = [&riff](std::vector<PluckedNote> const& notes) {
        riff.insert(riff.end(), notes.begin(), notes.end());
    };
    constexpr std::array<int, 6> eMajor{40, 47, 52, 56, 59, 64};
    add(strum(0.0, eMajor, 1.0, 0.8f, 0.015));
    constexpr std::array<int, 8> run{40, 45, 50, 55, 59, 64, 69, 76};
    for (std::size_t k = 0; k < run.size(); ++k)
        riff.push_back(
            {1.1 + static_cast<double>(k) * 0.22, run[k], 0.2, 0.6f + 0.04f * static_cast<float>(k), false});
    for (int k = 0; k < 4; ++k) riff.push_back({2.95 + k * 0.14, 40, 0.12, 0.9f, true});
    constexpr std::array<int, 3> power{45, 52, 57};
    add(strum(3.55, power, 0.5, 0.9f, 0.012));
    constexpr std::array<int, 3> lick{71, 74, 76};
    // The last note is held for 0.5 s instead of 0.18 s and rings into the chord at 4.95.
    for (std::size_t k = 0; k < lick.size(); ++k)
        riff.push_back(
            {4.15 + static_cast<double>(k) * 0.2, lick[k], k + 1 == lick.size() ? 0.5 : 0.18, 0.8f, false});
    constexpr std::array<int, 6> gMajor{43, 47, 50, 55, 59, 67};
    add(strum(4.95, gMajor, 0.9, 0.7f, 0.015));
    return riff;
}

std::vector<float> renderGuitar(std::span<PluckedNote const> notes, GuitarOptions const& options) {
    double const rate = options.sampleRate;
    double end = 0.0;
    for (PluckedNote const& n : notes) end = std::max(end, n.start + n.length);
    // Room for the note that ends last plus the tail; a total of zero or less gives an empty
    // buffer.
    double const total = std::ceil((end + options.tailSeconds) * rate);
    std::vector<float> output(total > 0.0 ? static_cast<std::size_t>(total) : 0, 0.0f);

    for (std::size_t i = 0; i < notes.size(); ++i) {
        PluckedNote const& n = notes[i];
        double const f = frequencyOf(n.note);
        double const startFrame = std::round(n.start * rate);
        // Written as a negated test so that a NaN start is skipped too. Keeping f below a quarter
        // of the rate makes the loop longer than 3.5 samples, so the delay line has at least 3
        // entries.
        if (!(startFrame >= 0.0) || startFrame >= static_cast<double>(output.size()) || f >= rate / 4.0)
            continue;
        auto const s0 = static_cast<std::size_t>(startFrame);
        double const o = std::clamp(n.level, 0.0f, 1.0f);

        // One trip round the loop must last one period, and the two-point average below already
        // delays by half a sample. For note 40 at 48 kHz the loop is about 581.98 samples: 581 in
        // the line and 0.98 from the all-pass filter.
        double const loop = rate / f - 0.5;
        // Taking 0.1 off before rounding down keeps the remainder r between 0.1 and 1.1, so the
        // all-pass coefficient stays clear of 1, where the filter would hardly settle.
        auto const m = static_cast<std::size_t>(std::floor(loop - 0.1));
        double const r = loop - static_cast<double>(m);
        double const a = (1.0 - r) / (1.0 + r);

        double const heldSeconds = n.muted ? 0.25 : 4.0 * std::sqrt(82.4 / f);
        // The string passes the loop f times a second, so this gain per pass adds up to a fall of
        // 60 dB in heldSeconds. An open low E takes 4 s, a note two octaves higher 2 s, and a
        // muted one 0.25 s; after release it takes 0.08 s.
        double const heldGain = std::pow(10.0, -3.0 / (f * heldSeconds));
        double const releaseGain = std::pow(10.0, -3.0 / (f * 0.08));

        std::vector<double> line(m);
        PluckNoise noise(options.seed + 2 * i + 1, 2 * i + 1);
        // Softer and muted notes get duller noise: full level gives 0.85, or 0.6 when muted. The
        // cap of 0.95 keeps the factor at 0.05 or more, so the line is never left silent.
        double const c = 1.0 - std::min(0.95, (1.0 - o) * 0.6 + 0.15 + (n.muted ? 0.25 : 0.0));
        double s = 0.0;
        for (double& value : line) {
            s += (noise.next() - s) * c;
            value = s;
        }
        // A comb that places the pick at 13 % of the string.
        auto const d = static_cast<std::size_t>(std::max(1.0, std::round(0.13 * static_cast<double>(m))));
        // The comb needs the unchanged noise, since values behind k have already been overwritten
        // in line.
        std::vector<double> const before = line;
        // Adding m before the subtraction keeps the unsigned index from wrapping: with m = 581 and
        // d = 76, entry 0 takes away entry 505.
        for (std::size_t k = 0; k < m; ++k) line[k] = before[k] - before[(k + m - d % m) % m];

        auto const held = static_cast<std::size_t>(std::round(n.length * rate));
        // The release gets 0.32 s, four times its 60 dB time, unless the buffer ends first.
        std::size_t const sounding =
            std::min(output.size() - s0, held + static_cast<std::size_t>(std::trunc(0.32 * rate)));
        std::size_t index = 0;
        double previousH = 0.0, previousY = 0.0, previousF = 0.0;
        for (std::size_t j = 0; j < sounding; ++j) {
            double const value = line[index];
            output[s0 + j] += static_cast<float>(o * value);
            // The average wears down high partials faster than low ones, as a real string does;
            // the all-pass step after it supplies the fractional delay.
            double const h = (value + previousF) / 2.0;
            double const y = a * h + previousH - a * previousY;
            line[index] = (j < held ? heldGain : releaseGain) * y;
            index = index + 1 == m ? 0 : index + 1;
            previousF = value;
            previousH = h;
            previousY = y;
        }
    }

    // The offset must go before scaling, or removing it would move the peak away from peakDb.
    blockDc(output, rate);
    normalise(output, options.peakDb);
    return output;
}

std::vector<float> renderDiNote(DiNote const& note) {
    double const rate = note.sampleRate;
    double const f = frequencyOf(note.note);
    double const total = std::ceil(note.seconds * rate);
    std::vector<float> output(total > 0.0 ? static_cast<std::size_t>(total) : 0, 0.0f);
    // Pitches from a tenth of the rate up, 4800 Hz at 48 kHz, come back as silence of the full
    // length.
    if (f >= 0.1 * rate || output.empty()) return output;

    dsp::PluckedString string;
    string.prepare(rate);
    dsp::Pluck pluck;
    pluck.position = note.pickPosition;
    pluck.brightness = std::clamp(note.brightness, 0.0f, 1.0f);
    pluck.level = 1.0f;
    pluck.softness = 0.0f;
    // Neighbouring seeds lie 131 apart, more than the range of MIDI notes, so seed and note pairs
    // close together do not share a noise seed.
    pluck.seed = static_cast<std::uint32_t>(note.seed) * 131u + static_cast<std::uint32_t>(note.note);
    dsp::StringTone tone;
    // Low E rings longest of the riff notes, at 4.5; a note two octaves up gets half of that.
    tone.decay = 4.5 * std::sqrt(82.4 / f);
    tone.damping = 0.15;
    tone.stiffness = 0.2;
    tone.pickup = note.pickupPosition;
    tone.pickup2 = 0.0;
    string.pluck(f, pluck, tone);

    dsp::Biquad pickup;
    pickup.setCoefficients(dsp::designBiquad(dsp::BiquadShape::lowPass, rate, 4600.0, 1.8, 0.0));
    for (float& sample : output) sample = pickup.processSample(string.process());
    blockDc(output, rate);

    std::size_t const n = output.size();
    std::size_t const fade = std::min(n, static_cast<std::size_t>(std::trunc(0.03 * rate)));
    // Works backwards from the end: the last sample is multiplied by 0, the one halfway through
    // the 30 ms fade by 0.5.
    for (std::size_t j = 0; j < fade; ++j)
        output[n - 1 - j] *= static_cast<float>(
            0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(j) / static_cast<double>(fade)));
    // Measured after the fade, so a sounding note peaks at 1 and the caller sets its loudness.
    float const peak = peakOf(output);
    if (peak > 0.0f)
        for (float& v : output) v /= peak;
    return output;
}

std::vector<float> const& testPhrase() {
    // A local static is initialised once, on the first call, even with several threads calling;
    // the reference stays valid afterwards.
    static std::vector<float> const guitar = [] {
        std::vector<PluckedNote> const riff = testRiff();
        return renderGuitar(riff, {.sampleRate = 48000.0, .seed = 1, .peakDb = -10.0f, .tailSeconds = 0.5});
    }();
    return guitar;
}

std::vector<float> renderStrings(std::span<PluckedNote const> notes, GuitarOptions const& options) {
    double const rate = options.sampleRate;
    double end = 0.0;
    for (PluckedNote const& n : notes) end = std::max(end, n.start + n.length);
    double const total = std::ceil((end + options.tailSeconds) * rate);
    std::vector<float> output(total > 0.0 ? static_cast<std::size_t>(total) : 0, 0.0f);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        PluckedNote const& n = notes[i];
        double const startFrame = std::round(n.start * rate);
        if (!(startFrame >= 0.0) || startFrame >= static_cast<double>(output.size())) continue;
        auto const s0 = static_cast<std::size_t>(startFrame);
        float const level = std::clamp(n.level, 0.0f, 1.0f);
        // The release rings on for 80 ms (the fade of renderDiNote ends it).
        std::vector<float> const note =
            renderDiNote({.note = n.note,
                          .brightness = n.muted ? 0.2f : 0.5f + 0.4f * level,
                          .pickPosition = 0.12,
                          .pickupPosition = 0.07,
                          .seed = static_cast<std::int32_t>(options.seed + i),
                          .sampleRate = rate,
                          .seconds = std::max(0.0, n.length) + (n.muted ? 0.03 : 0.08)});
        // The note arrives with a peak of 1, so level is applied here; a muted note at 0.9 peaks
        // at 0.63.
        float const gain = n.muted ? 0.7f * level : level;
        for (std::size_t j = 0; j < note.size() && s0 + j < output.size(); ++j)
            output[s0 + j] += gain * note[j];
    }
    // Overlapping notes add up, so the peak of the mix is known only once all of them are in.
    normalise(output, options.peakDb);
    return output;
}

std::vector<float> const& fullRangePhrase() {
    static std::vector<float> const guitar = [] {
        std::vector<PluckedNote> const riff = fullRangeRiff();
        return renderStrings(riff, {.sampleRate = 48000.0, .seed = 1, .peakDb = -8.0f, .tailSeconds = 0.5});
    }();
    return guitar;
}

}  // namespace kv::render
