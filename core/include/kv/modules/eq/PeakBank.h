#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kv/dsp/Biquad.h"
#include "kv/dsp/Decibels.h"
#include "kv/module/LinearRamp.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/FiniteSample.h"
#include "kv/modules/eq/BiquadBank.h"

namespace kv::modules::eq {

/// The fixed-centre peaking bands of the graphic and match EQs: two channels of N peaking
/// sections in series, each at its own centre with one shared Q. A band is redesigned only
/// when its gain moved since its last design, at most every `designFrames` frames, and
/// glides there; after a reset the first frame designs every band at once, so it starts
/// from the current curve rather than gliding from a stale one. Plain data of one owner's
/// audio thread; allocates nothing.
template <std::size_t N>
class PeakBank {
public:
    /// Clears the states and makes the next frame design every band at once; the
    /// coefficients stay until then.
    void reset() noexcept {
        for (std::array<dsp::Biquad, N>& chain : sections)
            for (dsp::Biquad& section : chain) section.reset();
        frame = 0;
        designed = false;
        force = true;
    }

    /// Once per frame before `process`: redesigns the bands whose gain (dB) changed, when a
    /// design is due. Centres in Hz, `rate` in Hz (an invalid rate gives pass-throughs).
    void design(std::array<float, N> const& gainsDb, std::array<double, N> const& centresHz, double q,
                double rate) noexcept {
        if (designed && frame % designFrames != 0) return;
        for (std::size_t band = 0; band < N; ++band) {
            if (!force && gainsDb[band] == designedGainsDb[band]) continue;
            dsp::BiquadCoefficients const c =
                dsp::designBiquad(dsp::BiquadShape::peak, rate, centresHz[band], q, gainsDb[band]);
            for (std::array<dsp::Biquad, N>& chain : sections) {
                if (designed)
                    chain[band].glideCoefficients(c, designFrames);
                else
                    chain[band].setCoefficients(c);
            }
            designedGainsDb[band] = gainsDb[band];
        }
        designed = true;
        force = false;
    }

    /// One sample of channel 0 or 1 through every band, rounded to float between bands.
    float process(std::uint64_t channel, float x) noexcept {
        for (dsp::Biquad& section : sections[channel]) x = section.processSample(x);
        return x;
    }

    /// Once per frame after the channels.
    void endFrame() noexcept { ++frame; }

    /// Filters one block from the context's input into its output (channels 0 and 1 at
    /// most), then applies the output level in dB that `levelDb` smooths. `bandGains(dB)`
    /// fills the band gains of each frame, stepping their ramps by one sample.
    template <typename BandGains>
    void process(ProcessContext& context, std::array<double, N> const& centresHz, double q, double rate,
                 LinearRamp& levelDb, BandGains&& bandGains) noexcept {
        std::uint64_t const channels =
            std::min<std::uint64_t>({context.input.channelCount, context.output.channelCount, 2});
        std::array<float, N> gainsDb{};
        // The power of ten only when the smoothed level moved.
        float lastLevelDb = levelDb.value();
        float level = dsp::dbToGain(lastLevelDb);
        for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
            bandGains(gainsDb);
            design(gainsDb, centresHz, q, rate);
            if (float const nextDb = levelDb.next(); nextDb != lastLevelDb) {
                lastLevelDb = nextDb;
                level = dsp::dbToGain(lastLevelDb);
            }
            for (std::uint64_t c = 0; c < channels; ++c)
                context.output.channel(c)[i] = process(c, finiteSample(context.input.channel(c)[i])) * level;
            endFrame();
        }
    }

    /// The gain each band was last designed with (dB).
    std::array<float, N> const& designedGains() const noexcept { return designedGainsDb; }
    /// For tests and tools: the section of a band in a channel.
    dsp::Biquad const& section(std::uint64_t channel, std::size_t band) const noexcept {
        return sections[channel][band];
    }

private:
    std::array<std::array<dsp::Biquad, N>, 2> sections{};
    std::array<float, N> designedGainsDb{};
    std::uint64_t frame = 0;
    bool designed = false;
    bool force = true;
};

}  // namespace kv::modules::eq
