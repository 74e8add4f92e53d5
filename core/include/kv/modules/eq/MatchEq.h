#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/eq/BandSpec.h"
#include "kv/modules/eq/PeakBank.h"

namespace kv::modules {

/// "core.eq.match": a stereo EQ of 28 third-octave peaking bands, 31 Hz to 16 kHz at Q 2.5,
/// with an overall amount and an output level. It holds the curve that brings a rig's tone
/// toward a reference recording: tone matching writes the band gains, "amount" and "level"
/// by parameter id, so the ids, ranges and centres are a contract with it. A user may also
/// edit the bands by hand. "amount" scales every band's gain in decibels (0 flattens).
///
/// Threads: prepare on the control thread; process and reset on the thread that runs the
/// graph, never at once. No readings.
class MatchEq {
public:
    static constexpr std::string_view tags[] = {"eq", "match", "tone match", "reference"};
    static constexpr std::size_t bandCount = 28;
    /// Q of every band.
    static constexpr double bandQ = 2.5;
    /// The exact centre of band i (1 to 28): 1000 × 2^((i − 16)/3) Hz.
    static double centreHz(std::size_t band) noexcept;
    static ModuleInfo const info;

    struct Params {
        /// What the 28 bands share.
        static constexpr ParamSpec band{.min = -15,
                                        .max = 15,
                                        .defaultValue = 0,
                                        .unit = ParamUnit::decibels,
                                        .smoothingSeconds = 0.05,
                                        .decimals = 1,
                                        .group = "Bands"};
        FloatParam amount{{.id = "amount",
                           .name = "Amount",
                           .min = 0,
                           .max = 1,
                           .defaultValue = 1,
                           .unit = ParamUnit::percent,
                           .smoothingSeconds = 0.05,
                           .decimals = 0}};
        FloatParam level{{.id = "level",
                          .name = "Level",
                          .min = -12,
                          .max = 12,
                          .defaultValue = 0,
                          .unit = ParamUnit::decibels,
                          .smoothingSeconds = 0.05,
                          .decimals = 1}};
        FloatParam b31{eq::bandSpec(band, "b31", "31 Hz")};
        FloatParam b40{eq::bandSpec(band, "b40", "40 Hz")};
        FloatParam b50{eq::bandSpec(band, "b50", "50 Hz")};
        FloatParam b63{eq::bandSpec(band, "b63", "63 Hz")};
        FloatParam b80{eq::bandSpec(band, "b80", "80 Hz")};
        FloatParam b100{eq::bandSpec(band, "b100", "100 Hz")};
        FloatParam b125{eq::bandSpec(band, "b125", "125 Hz")};
        FloatParam b160{eq::bandSpec(band, "b160", "160 Hz")};
        FloatParam b200{eq::bandSpec(band, "b200", "200 Hz")};
        FloatParam b250{eq::bandSpec(band, "b250", "250 Hz")};
        FloatParam b315{eq::bandSpec(band, "b315", "315 Hz")};
        FloatParam b400{eq::bandSpec(band, "b400", "400 Hz")};
        FloatParam b500{eq::bandSpec(band, "b500", "500 Hz")};
        FloatParam b630{eq::bandSpec(band, "b630", "630 Hz")};
        FloatParam b800{eq::bandSpec(band, "b800", "800 Hz")};
        FloatParam b1k{eq::bandSpec(band, "b1k", "1 kHz")};
        FloatParam b1k25{eq::bandSpec(band, "b1k25", "1.25 kHz")};
        FloatParam b1k6{eq::bandSpec(band, "b1k6", "1.6 kHz")};
        FloatParam b2k{eq::bandSpec(band, "b2k", "2 kHz")};
        FloatParam b2k5{eq::bandSpec(band, "b2k5", "2.5 kHz")};
        FloatParam b3k15{eq::bandSpec(band, "b3k15", "3.15 kHz")};
        FloatParam b4k{eq::bandSpec(band, "b4k", "4 kHz")};
        FloatParam b5k{eq::bandSpec(band, "b5k", "5 kHz")};
        FloatParam b6k3{eq::bandSpec(band, "b6k3", "6.3 kHz")};
        FloatParam b8k{eq::bandSpec(band, "b8k", "8 kHz")};
        FloatParam b10k{eq::bandSpec(band, "b10k", "10 kHz")};
        FloatParam b12k5{eq::bandSpec(band, "b12k5", "12.5 kHz")};
        FloatParam b16k{eq::bandSpec(band, "b16k", "16 kHz")};
    };
    Params params;

    /// The 28 band parameters, in band order (low to high).
    std::array<FloatParam*, bandCount> bandParams() noexcept;

    // Control thread.
    void prepare(ProcessSpec const& spec);

    // Audio thread: no allocation, locks or waits.
    void process(ProcessContext& context) noexcept;
    /// Clears the filter states; the next frame designs every band at once.
    void reset() noexcept;

    /// For tests and tools: the band sections.
    eq::PeakBank<bandCount> const& sections() const noexcept { return bank; }

private:
    double sampleRate = 48000.0;
    eq::PeakBank<bandCount> bank;
};

}  // namespace kv::modules
