#pragma once

#include <array>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/eq/BandSpec.h"
#include "kv/modules/eq/PeakBank.h"

namespace kv::modules {

/// "core.eq.graphic": a stereo graphic EQ of eight peaking bands an octave apart, 63 Hz to
/// 8 kHz, each ±12 dB at Q 1.41, then an output level. Bands are redesigned only while
/// their smoothed gain moves.
///
/// Threads: prepare on the control thread; process and reset on the thread that runs the
/// graph, never at once. No readings.
class GraphicEq {
public:
    static constexpr std::string_view tags[] = {"eq", "graphic", "tone"};
    static constexpr std::size_t bandCount = 8;
    /// Band centres in Hz, in band order.
    static constexpr std::array<double, bandCount> centres = {63, 125, 250, 500, 1000, 2000, 4000, 8000};
    /// Q of every band: an octave apart, neighbours meet about 2.5 dB up at full boost.
    static constexpr double bandQ = 1.41;
    static ModuleInfo const info;

    struct Params {
        /// What the eight bands (and the level) share.
        static constexpr ParamSpec band{.min = -12,
                                        .max = 12,
                                        .defaultValue = 0,
                                        .unit = ParamUnit::decibels,
                                        .smoothingSeconds = 0.05,
                                        .decimals = 1};
        FloatParam band63{eq::bandSpec(band, "band63", "63 Hz")};
        FloatParam band125{eq::bandSpec(band, "band125", "125 Hz")};
        FloatParam band250{eq::bandSpec(band, "band250", "250 Hz")};
        FloatParam band500{eq::bandSpec(band, "band500", "500 Hz")};
        FloatParam band1k{eq::bandSpec(band, "band1k", "1 kHz")};
        FloatParam band2k{eq::bandSpec(band, "band2k", "2 kHz")};
        FloatParam band4k{eq::bandSpec(band, "band4k", "4 kHz")};
        FloatParam band8k{eq::bandSpec(band, "band8k", "8 kHz")};
        FloatParam level{eq::bandSpec(band, "level", "Level")};
    };
    Params params;

    /// The eight band parameters, in band order.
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
