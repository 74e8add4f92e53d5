/*
 * Estimates an unweighted level in decibels from the louder half of a signal's windows, so that
 * pauses pull the result down less than in a plain mean. Windows of about 400 ms start about 100
 * ms apart, and their mean squares are sorted and averaged. The value -120 stands for silence or
 * empty input, and ofRig tests for exactly that floor.
 */
#include "kv/loudness/Loudness.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace kv::loudness {

float measure(ConstAudioBlock audio, double sampleRate) {
    std::uint64_t const channels = audio.channelCount;
    std::uint64_t const frames = audio.frameCount;
    if (channels == 0 || frames == 0) return -120.0f;
    auto const rounded = [](double x) { return static_cast<std::uint64_t>(std::max(0.0, std::round(x))); };
    // Audio shorter than 400 ms is measured as one window of its full length.
    std::uint64_t window = std::min(rounded(0.4 * sampleRate), frames);
    if (window == 0) window = 1;
    std::uint64_t const hop = std::max<std::uint64_t>(rounded(0.1 * sampleRate), 1);

    std::vector<double> powers;
    for (std::uint64_t start = 0; start + window <= frames; start += hop) {
        double sum = 0.0;
        for (std::uint64_t c = 0; c < channels; ++c) {
            float const* x = audio.channel(c) + start;
            for (std::uint64_t i = 0; i < window; ++i) sum += static_cast<double>(x[i]) * x[i];
        }
        powers.push_back(sum / static_cast<double>(channels * window));
    }
    std::sort(powers.begin(), powers.end(), std::greater<>());
    // Rounds up, so seven windows give four and a single window gives one. The window never
    // exceeds the audio, so there is at least one power and no division by zero.
    std::size_t const loudest = (powers.size() + 1) / 2;
    double total = 0.0;
    for (std::size_t k = 0; k < loudest; ++k) total += powers[k];
    double const mean = total / static_cast<double>(loudest);
    // 1e-12 is -120 dB. The negated test also sends a NaN mean to the floor.
    if (!(mean > 1e-12)) return -120.0f;
    return static_cast<float>(10.0 * std::log10(mean));
}

}  // namespace kv::loudness
