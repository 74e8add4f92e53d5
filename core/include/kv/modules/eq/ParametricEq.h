#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kv/base/ProcessSpec.h"
#include "kv/dsp/Fft.h"
#include "kv/module/LinearRamp.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/eq/BiquadBank.h"

namespace kv::modules {

/// "core.eq.parametric": a stereo six-band EQ: a switchable low cut, a low shelf, two
/// peaking mids, a high shelf and a switchable high cut, in series. It describes its
/// bands to the page as curve bands and publishes a 48-band spectrum of its own output,
/// computed on demand from the last 4096 output frames (the mean of the channels).
///
/// Threads: prepare on the control thread (the only allocation); process and reset on the
/// thread that runs the graph; read on the control thread while process may run. The
/// output history is the one thing both sides touch: the audio thread stores each sample
/// whole (relaxed atomics) and publishes its write index once per block (release); the
/// reader takes the index (acquire) and copies the ring oldest first, so a reading may
/// mix samples of neighbouring blocks but never waits or stops process. read uses the
/// module's own transform scratch, so only one read may run at a time.
class ParametricEq {
public:
    static constexpr std::string_view tags[] = {"eq", "equaliser", "tone"};
    static constexpr std::size_t spectrumBands = 48;
    static constexpr std::size_t historyFrames = 4096;
    static constexpr ReadingSpec readingSpecs[] = {{.id = "spectrum",
                                                    .name = "Spectrum",
                                                    .kind = ReadingKind::spectrum,
                                                    .unit = ParamUnit::decibels,
                                                    .min = -90.0f,
                                                    .max = 0.0f,
                                                    .count = spectrumBands}};
    static constexpr CurveBand bands[] = {
        {.shape = BandShape::lowCut, .frequency = "lowCut", .enabled = "lowCutOn"},
        {.shape = BandShape::lowShelf, .frequency = "lowFreq", .gain = "lowGain"},
        {.shape = BandShape::peak, .frequency = "mid1Freq", .gain = "mid1Gain", .q = "mid1Q"},
        {.shape = BandShape::peak, .frequency = "mid2Freq", .gain = "mid2Gain", .q = "mid2Q"},
        {.shape = BandShape::highShelf, .frequency = "highFreq", .gain = "highGain"},
        {.shape = BandShape::highCut, .frequency = "highCut", .enabled = "highCutOn"}};
    static ModuleInfo const info;

    struct Params {
        BoolParam lowCutOn{{.id = "lowCutOn", .name = "Low Cut On", .defaultValue = 0, .group = "Low Cut"}};
        FloatParam lowCut{{.id = "lowCut",
                           .name = "Low Cut",
                           .min = 20,
                           .max = 1000,
                           .mapping = ParamMapping::logarithmic,
                           .defaultValue = 80,
                           .unit = ParamUnit::hertz,
                           .smoothingSeconds = 0.05,
                           .group = "Low Cut"}};
        FloatParam lowFreq{{.id = "lowFreq",
                            .name = "Low Freq",
                            .min = 30,
                            .max = 600,
                            .mapping = ParamMapping::logarithmic,
                            .defaultValue = 100,
                            .unit = ParamUnit::hertz,
                            .smoothingSeconds = 0.05,
                            .group = "Low"}};
        FloatParam lowGain{{.id = "lowGain",
                            .name = "Low Gain",
                            .min = -15,
                            .max = 15,
                            .defaultValue = 0,
                            .unit = ParamUnit::decibels,
                            .smoothingSeconds = 0.05,
                            .decimals = 1,
                            .group = "Low"}};
        FloatParam mid1Freq{{.id = "mid1Freq",
                             .name = "Mid 1 Freq",
                             .min = 100,
                             .max = 3000,
                             .mapping = ParamMapping::logarithmic,
                             .defaultValue = 500,
                             .unit = ParamUnit::hertz,
                             .smoothingSeconds = 0.05,
                             .group = "Mid 1"}};
        FloatParam mid1Gain{{.id = "mid1Gain",
                             .name = "Mid 1 Gain",
                             .min = -15,
                             .max = 15,
                             .defaultValue = 0,
                             .unit = ParamUnit::decibels,
                             .smoothingSeconds = 0.05,
                             .decimals = 1,
                             .group = "Mid 1"}};
        FloatParam mid1Q{{.id = "mid1Q",
                          .name = "Mid 1 Q",
                          .min = 0.3f,
                          .max = 8,
                          .mapping = ParamMapping::logarithmic,
                          .defaultValue = 1,
                          .smoothingSeconds = 0.05,
                          .decimals = 2,
                          .group = "Mid 1"}};
        FloatParam mid2Freq{{.id = "mid2Freq",
                             .name = "Mid 2 Freq",
                             .min = 500,
                             .max = 10000,
                             .mapping = ParamMapping::logarithmic,
                             .defaultValue = 2500,
                             .unit = ParamUnit::hertz,
                             .smoothingSeconds = 0.05,
                             .group = "Mid 2"}};
        FloatParam mid2Gain{{.id = "mid2Gain",
                             .name = "Mid 2 Gain",
                             .min = -15,
                             .max = 15,
                             .defaultValue = 0,
                             .unit = ParamUnit::decibels,
                             .smoothingSeconds = 0.05,
                             .decimals = 1,
                             .group = "Mid 2"}};
        FloatParam mid2Q{{.id = "mid2Q",
                          .name = "Mid 2 Q",
                          .min = 0.3f,
                          .max = 8,
                          .mapping = ParamMapping::logarithmic,
                          .defaultValue = 1,
                          .smoothingSeconds = 0.05,
                          .decimals = 2,
                          .group = "Mid 2"}};
        FloatParam highFreq{{.id = "highFreq",
                             .name = "High Freq",
                             .min = 1500,
                             .max = 16000,
                             .mapping = ParamMapping::logarithmic,
                             .defaultValue = 6000,
                             .unit = ParamUnit::hertz,
                             .smoothingSeconds = 0.05,
                             .group = "High"}};
        FloatParam highGain{{.id = "highGain",
                             .name = "High Gain",
                             .min = -15,
                             .max = 15,
                             .defaultValue = 0,
                             .unit = ParamUnit::decibels,
                             .smoothingSeconds = 0.05,
                             .decimals = 1,
                             .group = "High"}};
        BoolParam highCutOn{
            {.id = "highCutOn", .name = "High Cut On", .defaultValue = 0, .group = "High Cut"}};
        FloatParam highCut{{.id = "highCut",
                            .name = "High Cut",
                            .min = 2000,
                            .max = 20000,
                            .mapping = ParamMapping::logarithmic,
                            .defaultValue = 12000,
                            .unit = ParamUnit::hertz,
                            .smoothingSeconds = 0.05,
                            .group = "High Cut"}};
    };
    Params params;

    // Control thread.
    /// Sizes the spectrum's transform and buffers, then resets.
    void prepare(ProcessSpec const& spec);
    /// The 48 band levels of the output's spectrum in dB (−120 to about 0, a full-scale
    /// sine reading about 0), bands split 20 Hz to 20 kHz evenly on a log scale. Nothing
    /// before the first prepare.
    void read(std::span<float> out) const;

    // Audio thread: no allocation, locks or waits.
    void process(ProcessContext& context) noexcept;
    /// Clears the filter states and the history; the cut weights jump to their toggles.
    void reset() noexcept;

private:
    static constexpr std::size_t sectionCount =
        6;  ///< low cut, low shelf, mid 1, mid 2, high shelf, high cut
    /// The values the sections are designed from, in design order.
    struct Design {
        std::array<float, 12> values{};
        bool operator==(Design const&) const = default;
    };
    Design currentDesign() noexcept;
    void designSections(Design const& d, bool atOnce) noexcept;

    double sampleRate = 48000.0;
    eq::BiquadBank<sectionCount> bank;
    bool designed = false;
    std::uint64_t frame = 0;
    LinearRamp lowCutWeight, highCutWeight;
    Design lastDesign;
    std::array<std::atomic<float>, historyFrames> history{};
    std::atomic<std::uint64_t> writeIndex{0};
    // Spectrum scratch, owned by the (single) reader.
    mutable dsp::Fft fft;
    std::vector<float> window;
    mutable std::vector<float> timeBuffer, re, im;
};

}  // namespace kv::modules
