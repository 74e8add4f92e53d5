#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/dynamics/HeldReduction.h"

namespace kv::modules {

/// "core.dynamics.limiter": a stereo lookahead peak limiter. It raises the signal by a
/// drive gain and keeps every sample under a ceiling: it looks 1.5 ms ahead, lowers the
/// gain in a straight line over the lookahead before a peak arrives, lets it recover with
/// the release time, and clips at the ceiling as a last guard against rounding. The
/// lookahead is its latency, which the framework matches on the dry path.
///
/// Self-contained on purpose: the engine's own safety limiter is a different block with
/// different duties, and neither should change when the other does.
///
/// Threads: prepare on the control thread (the only allocation); process and reset on the
/// thread that runs the graph; read on the control thread while process may run. The
/// deepest block reduction since the last reading is the one value both sides touch: the
/// audio thread lowers it once per block, the reader takes it with a single exchange.
class Limiter {
public:
    static constexpr std::string_view tags[] = {"limiter", "dynamics", "ceiling"};
    static constexpr ReadingSpec readingSpecs[] = {dynamics::reductionReading};
    static ModuleInfo const info;

    struct Params {
        FloatParam drive{{.id = "drive",
                          .name = "Drive",
                          .min = 0,
                          .max = 24,
                          .defaultValue = 0,
                          .unit = ParamUnit::decibels,
                          .smoothingSeconds = 0.02}};
        FloatParam ceiling{{.id = "ceiling",
                            .name = "Ceiling",
                            .min = -12,
                            .max = 0,
                            .defaultValue = -0.3f,
                            .unit = ParamUnit::decibels,
                            .smoothingSeconds = 0.02}};
        FloatParam release{{.id = "release",
                            .name = "Release",
                            .min = 10,
                            .max = 1000,
                            .mapping = ParamMapping::logarithmic,
                            .defaultValue = 80,
                            .unit = ParamUnit::milliseconds}};
    };
    Params params;

    // Control thread.
    /// Lookahead = 1.5 ms rounded to whole frames (at least 1); sizes every ring for it.
    void prepare(ProcessSpec const& spec);
    /// Writes the deepest block reduction (dB, −100 to 0) since the last call and clears it.
    void read(std::span<float> out) const;
    /// The lookahead in frames: 72 at 48 kHz, 66 at 44.1 kHz.
    std::uint64_t latencySamples() const noexcept { return lookahead; }

    // Audio thread: no allocation, locks or waits.
    void process(ProcessContext& context) noexcept;
    /// Unity gain and a silent delay: the first lookahead frames after a reset are silent.
    void reset() noexcept;

private:
    /// One wanted gain in the sliding-minimum queue.
    struct WindowEntry {
        std::uint64_t frame = 0;
        float gain = 1.0f;
    };

    double sampleRate = 48000.0;
    std::uint64_t lookahead = 72;
    std::array<std::vector<float>, 2> delay;  ///< power-of-two rings longer than lookahead + 4
    std::uint64_t delayMask = 0;
    std::uint64_t delayWrite = 0;
    /// A monotonic queue of the wanted gains of the last lookahead + 1 frames: gains rise
    /// from front to back, so the front is their minimum. lookahead + 2 entries.
    std::vector<WindowEntry> window;
    std::uint64_t windowFront = 0, windowCount = 0;
    std::uint64_t frameNumber = 0;
    float smoothedGain = 1.0f;
    /// The last lookahead smoothed gains, whose mean is the applied gain.
    std::vector<float> average;
    std::uint64_t averagePosition = 0;
    double averageSum = 0.0;
    mutable dynamics::HeldReduction heldReduction;
};

}  // namespace kv::modules
