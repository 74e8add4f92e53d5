#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/module/LinearRamp.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/eq/BiquadBank.h"

namespace kv::modules {

/// "core.eq.filter": a stereo low cut (high-pass) and high cut (low-pass), each 12 dB per
/// octave (one section) or 24 dB per octave (two sections making a fourth-order
/// Butterworth response). A cut switches itself off at the end of its range, so the
/// module is transparent at its defaults; switching a cut or the slope fades sections in
/// or out over 20 ms.
///
/// Threads: prepare on the control thread; process and reset on the thread that runs the
/// graph, never at once. No readings.
class Filter {
public:
    static constexpr std::string_view tags[] = {"filter", "high-pass", "low-pass"};
    static constexpr std::string_view slopes[] = {"12 dB/oct", "24 dB/oct"};
    static constexpr CurveBand bands[] = {{.shape = BandShape::lowCut, .frequency = "lowCut"},
                                          {.shape = BandShape::highCut, .frequency = "highCut"}};
    static ModuleInfo const info;

    struct Params {
        FloatParam lowCut{{.id = "lowCut",
                           .name = "Low Cut",
                           .min = 20,
                           .max = 2000,
                           .mapping = ParamMapping::logarithmic,
                           .defaultValue = 20,
                           .unit = ParamUnit::hertz,
                           .smoothingSeconds = 0.05}};
        FloatParam highCut{{.id = "highCut",
                            .name = "High Cut",
                            .min = 1000,
                            .max = 20000,
                            .mapping = ParamMapping::logarithmic,
                            .defaultValue = 20000,
                            .unit = ParamUnit::hertz,
                            .smoothingSeconds = 0.05}};
        ChoiceParam slope{{.id = "slope", .name = "Slope", .defaultValue = 0, .choices = slopes}};
    };
    Params params;

    // Control thread.
    void prepare(ProcessSpec const& spec);

    // Audio thread: no allocation, locks or waits.
    void process(ProcessContext& context) noexcept;
    /// Clears the states and sets every section's weight to what the parameters want, at
    /// once: a filter that starts with a cut on does not fade it in.
    void reset() noexcept;

private:
    static constexpr std::size_t sectionCount = 4;  ///< low cut 1, low cut 2, high cut 1, high cut 2
    std::array<float, sectionCount> wantedWeights() const noexcept;

    double sampleRate = 48000.0;
    eq::BiquadBank<sectionCount> bank;
    std::uint64_t frame = 0;
    bool designed = false;
    std::array<LinearRamp, sectionCount> weights{};
    // What the sections were last designed with: an unchanged design is skipped.
    float designedLowHz = 0.0f, designedHighHz = 0.0f;
    double designedFirstQ = 0.0;
};

}  // namespace kv::modules
