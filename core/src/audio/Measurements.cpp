/*
 * Holds the calculations behind calibration, none of which keeps state between calls: ranking
 * input names, measuring a played and a quiet recording, cutting out a phrase and choosing buffer
 * sizes to try. measureLevel() yields a trim in dB that measureQuiet() and levellingPhrase()
 * accept as a parameter, so their results describe the signal as it will be after that trim.
 */
#include "kv/audio/Measurements.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <numbers>

#include "kv/assets/Resample.h"
#include "kv/base/AudioBlock.h"
#include "kv/dsp/Decibels.h"

namespace kv::audio {

namespace {

// The word must be lower case, since inputScore() looks for it in a lower-cased name.
struct ScoredWord {
    std::string_view word;
    int weight;
};

// Words are tested independently, so overlapping ones all count ("instrument" is also
// "inst", "microphone" also "mic" and "phone").
constexpr std::array<ScoredWord, 25> scoredWords{{
    {"guitar", 5}, {"instrument", 5}, {"inst", 5}, {"hi-z", 5}, {"hiz", 5},
    {"interface", 2}, {"usb", 2}, {"audio codec", 2}, {"studio", 2}, {"recording", 2},
    {"camera", -3}, {"webcam", -3}, {"headset", -3}, {"hands-free", -3}, {"handsfree", -3},
    {"bluetooth", -3}, {"phone", -3}, {"display", -3},
    {"built-in", -2}, {"internal", -2}, {"microphone", -2}, {"mic", -2}, {"array", -2}, {"virtual", -2}, {"loopback", -2},
}};

constexpr float silentLevel = 1e-5f;

/// The dB of a level before rounding: -100 at or below 0.00001.
float rawDb(float level) noexcept { return level > silentLevel ? dsp::gainToDb(level) : -100.0f; }

/// The power of one tone in the samples by the Goertzel recurrence; about A² / 2 for a
/// sine of amplitude A.
double tonePower(std::span<float const> samples, double frequency, double sampleRate) noexcept {
    double const c = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / sampleRate);
    double s1 = 0.0;
    double s2 = 0.0;
    for (float const x : samples) {
        double const s = static_cast<double>(x) + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    double const n = static_cast<double>(samples.size());
    return 2.0 * (s1 * s1 + s2 * s2 - c * s1 * s2) / (n * n);
}

// Returns 50 or 60 when mains hum makes up a good part of the signal, else 0. Each candidate is
// the fundamental plus two harmonics. The samples must not be empty, as their count is a divisor;
// measureQuiet() returns before this call in that case.
std::int32_t humOf(std::span<float const> samples, double sampleRate) noexcept {
    double sumOfSquares = 0.0;
    for (float const x : samples) sumOfSquares += static_cast<double>(x) * static_cast<double>(x);
    double const meanSquare = sumOfSquares / static_cast<double>(samples.size());
    if (meanSquare <= 1e-14) return 0;
    double const fifty = tonePower(samples, 50.0, sampleRate) + tonePower(samples, 100.0, sampleRate) +
                         tonePower(samples, 150.0, sampleRate);
    double const sixty = tonePower(samples, 60.0, sampleRate) + tonePower(samples, 120.0, sampleRate) +
                         tonePower(samples, 180.0, sampleRate);
    // The three tones together must carry at least 30 % of the mean square. Broadband hiss spreads
    // its power over many frequencies and so normally falls short.
    if (std::max(fifty, sixty) < 0.3 * meanSquare) return 0;
    return fifty > sixty ? 50 : 60;
}

/// The whole number of samples in `seconds` at `sampleRate`, limited to `limit` (also
/// for rates that are not finite).
std::size_t samplesIn(double seconds, double sampleRate, std::size_t limit) noexcept {
    double const count = std::floor(seconds * sampleRate);
    if (!(count > 0.0)) return 0;
    if (count >= static_cast<double>(limit)) return limit;
    return static_cast<std::size_t>(count);
}

}  // namespace

float roundToTenth(float value) noexcept { return std::round(value * 10.0f) / 10.0f; }

float levelDb(float level) noexcept { return level > silentLevel ? roundToTenth(dsp::gainToDb(level)) : -100.0f; }

// Adds the weights of all words found anywhere in the name: "USB Microphone" scores 2 for "usb",
// then -3, -2 and -2 for "phone", "microphone" and "mic", in total -5.
int inputScore(std::string_view name) {
    std::string lower(name);
    // The cast to unsigned char is needed because tolower() is undefined for negative values,
    // which bytes of non-ASCII names may have.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int score = 0;
    for (ScoredWord const& entry : scoredWords)
        if (lower.find(entry.word) != std::string::npos) score += entry.weight;
    return score;
}

std::vector<std::string> rankInputs(std::vector<std::string> names) {
    std::vector<int> scores;
    scores.reserve(names.size());
    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        scores.push_back(inputScore(names[i]));
        order[i] = i;
    }
    // Sorts indices by falling score; being stable, it keeps the given order among equal scores.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    std::vector<std::string> ranked;
    ranked.reserve(names.size());
    // Each index occurs once, so no name is moved from twice.
    for (std::size_t const i : order) ranked.push_back(std::move(names[i]));
    names = std::move(ranked);
    return names;
}

LevelReading measureLevel(std::span<float const> samples) {
    LevelReading reading;
    float peak = 0.0f;
    for (float const x : samples) peak = std::max(peak, std::fabs(x));
    reading.peakDb = levelDb(peak);
    // Too quiet to judge: only peakDb is filled in and the other fields keep their defaults.
    if (reading.peakDb < -50.0f) return reading;
    // Aims the peak at -6 dB: a peak of -18.3 gives a trim of 12.3. A peak of -40 would need 34,
    // is held at 24 and is advised as "quiet".
    float const trim = -6.0f - reading.peakDb;
    reading.trimDb = trim < -24.0f ? -24.0f : roundToTenth(std::min(trim, 24.0f));
    reading.advice = reading.peakDb > -1.0f ? "clipping" : reading.peakDb < -30.0f ? "quiet" : "ok";
    return reading;
}

QuietReading measureQuiet(std::span<float const> samples, double sampleRate, float trimDb) {
    QuietReading reading;
    // Windows last 50 ms, 2,400 samples at 48 kHz. The limit of one more than the sample count
    // lets an absurdly high rate end in the return below, as empty input does.
    std::size_t const window = std::max<std::size_t>(1, samplesIn(0.05, sampleRate, samples.size() + 1));
    if (samples.size() < window) return reading;

    std::size_t const n = samples.size() / window;
    std::vector<float> rms;
    std::vector<float> peaks;
    rms.reserve(n);
    peaks.reserve(n);
    for (std::size_t w = 0; w < n; ++w) {
        double sumOfSquares = 0.0;
        float peak = 0.0f;
        for (float const x : samples.subspan(w * window, window)) {
            sumOfSquares += static_cast<double>(x) * static_cast<double>(x);
            peak = std::max(peak, std::fabs(x));
        }
        rms.push_back(static_cast<float>(std::sqrt(sumOfSquares / static_cast<double>(window))));
        peaks.push_back(peak);
    }
    std::sort(rms.begin(), rms.end());
    std::sort(peaks.begin(), peaks.end());
    // The median window gives the noise floor, so a few loud windows hardly move it. With 70
    // windows these are entries 35 of the sorted RMS values and 63 of the sorted peaks.
    float const noise = rms[n / 2];
    float const loud = peaks[std::min(9 * n / 10, n - 1)];

    // Uses the unrounded level, so rounding happens once, after the trim is added.
    reading.noiseFloorDb = roundToTenth(rawDb(noise) + trimDb);
    // The gate sits 6 dB above what the quiet input reaches in 90 % of its windows, not
    // above the noise floor: a crackle now and then must not open it.
    float const gate = rawDb(loud) + trimDb + 6.0f;
    // Held between -90 and -20 dB. A loud level of -70 with a trim of 12 puts the gate at -52.
    reading.gateDb = gate < -90.0f ? -90.0f : roundToTenth(std::min(gate, -20.0f));
    reading.humHz = humOf(samples, sampleRate);
    return reading;
}

// Cuts the recording from the first to the last played sample, at most maxSeconds from its start,
// applies the trim and converts to 48 kHz. Returns nothing if no sample is loud enough.
std::vector<float> levellingPhrase(std::span<float const> samples, double sampleRate, float trimDb,
                                   double maxSeconds) {
    // The threshold is -40 dB after the trim, so it is moved back to the raw samples: a trim of 12
    // means -52 there.
    float const thresholdDb = -40.0f - trimDb;
    float const threshold = dsp::dbToGain(thresholdDb, -100.0f);
    auto const played = [threshold](float x) { return std::fabs(x) >= threshold; };
    auto const first = std::find_if(samples.begin(), samples.end(), played);
    if (first == samples.end()) return {};
    // base() of the reverse iterator points one past the last played sample, the end the range
    // needs.
    auto const last = std::find_if(samples.rbegin(), samples.rend(), played).base();
    std::size_t const length = std::min(static_cast<std::size_t>(last - first),
                                        samplesIn(maxSeconds, sampleRate, static_cast<std::size_t>(last - first)));

    float const gain = dsp::dbToGain(trimDb, -100.0f);
    std::vector<float> phrase(first, first + static_cast<std::ptrdiff_t>(length));
    for (float& x : phrase) x *= gain;
    if (sampleRate == 48000.0 || phrase.empty()) return phrase;

    // The block refers to phrase through this pointer, so both must live until resample() returns.
    float const* channel = phrase.data();
    AudioBuffer const converted =
        resample(ConstAudioBlock{&channel, 1, 0, phrase.size()}, sampleRate, 48000.0);
    float const* out = converted.channel(0);
    return std::vector<float>(out, out + converted.frameCount());
}

// Keeps sizes from 32 to 1024, ascending and without repeats; sorting must precede unique(), which
// removes only neighbours. From 512, 64, 64, 2048, 128 and 256 a quick search gets 64, 128 and
// 256.
std::vector<int> bufferCandidates(std::vector<int> sizes, bool quick) {
    std::erase_if(sizes, [](int size) { return size < 32 || size > 1024; });
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    if (quick && sizes.size() > 3) sizes.resize(3);
    return sizes;
}

}  // namespace kv::audio
