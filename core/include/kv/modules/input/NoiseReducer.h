#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"

namespace kv::modules {

/// Splits a mono guitar signal into eight bands that add back to the input exactly,
/// learns each band's hiss level from the rests between notes, and turns down, band by
/// band, whatever is not clearly above that hiss, also while the player plays.
///
/// Threads: prepare on the control thread; reset and process on the audio thread (no
/// allocation); read from any thread (copies one atomic float).
class NoiseReducer {
public:
    static constexpr std::size_t bandCount = 8;
    static constexpr std::size_t historyFrames = 40;
    static constexpr std::array<double, bandCount - 1> splitHz{150, 300, 600, 1200, 2400, 4800, 9600};

    static ModuleInfo const info;
    static std::array<std::string_view, 3> const tags;
    static std::array<ReadingSpec, 1> const readingSpecs;

    struct Params {
        FloatParam reduction{{.id = "reduction",
                              .name = "Reduction",
                              .max = 40,
                              .defaultValue = 24,
                              .unit = ParamUnit::decibels}};
    };

    /// A trapezoidal state-variable filter in floats, giving a low-pass or a high-pass.
    struct Filter {
        float a1 = 0.0f, a2 = 0.0f, a3 = 0.0f, k = 1.0f;
        float s1 = 0.0f, s2 = 0.0f;

        void design(double rate, double hz, double q) noexcept;
        float lowpass(float x) noexcept {
            float t1 = 0.0f;
            return step(x, t1);
        }
        float highpass(float x) noexcept {
            float t1 = 0.0f;
            float const t2 = step(x, t1);
            return x - k * t1 - t2;
        }
        void flushTinyState() noexcept {
            if (std::abs(s1) < 1e-20f) s1 = 0.0f;
            if (std::abs(s2) < 1e-20f) s2 = 0.0f;
        }

    private:
        float step(float x, float& t1) noexcept {
            float const t3 = x - s2;
            t1 = a1 * s1 + a2 * t3;
            float const t2 = s2 + a2 * s1 + a3 * t3;
            s1 = 2.0f * t1 - s1;
            s2 = 2.0f * t2 - s2;
            return t2;
        }
    };

    Params params;

    // Control thread.
    void prepare(ProcessSpec const& spec);

    // Audio thread.
    void reset() noexcept;
    void process(ProcessContext& context) noexcept;
    float processSample(float x) noexcept;
    void updateTargets() noexcept;
    void endFrame() noexcept;
    void endBelief() noexcept;
    void publishReading() noexcept;

    // Any thread.
    void read(std::span<float> out) const;
    /// Whether a rest has been found and its hiss floors are in use (audio thread, tests).
    bool isBelieving() const noexcept { return believing; }
    std::uint64_t updateLength() const noexcept { return updateFrames; }
    std::uint64_t frameLength() const noexcept { return frameFrames; }

private:
    struct BandState {
        Filter sectionA;
        Filter sectionB;
        float envelope = 0.0f;
        float powerSum = 0.0f;
        float noiseFloor = 0.0f;
        float targetGain = 1.0f;
        float gain = 1.0f;
    };

    std::array<Filter, bandCount - 1> splits{};
    std::array<BandState, bandCount> bands{};
    float attack = 0.0f;
    float release = 0.0f;
    float rise = 0.0f;
    float fall = 0.0f;
    std::uint64_t updateFrames = 1;
    std::uint64_t frameFrames = 1;
    std::uint64_t updateCounter = 0;
    std::uint64_t frameCounter = 0;
    std::array<float, historyFrames> inputHistory{};
    std::array<std::array<float, bandCount>, historyFrames> bandHistory{};
    std::uint64_t historyIndex = 0;
    std::uint64_t framesStored = 0;
    float inputEnergy = 0.0f;
    bool believing = false;
    float believedLevel = 0.0f;
    std::uint64_t countdown = 0;
    float floorGain = 1.0f;
    float logFloorGain = 0.0f;
    float smallestGain = 1.0f;
    std::uint64_t readingCounter = 0;
    std::atomic<float> reading{0.0f};
};

}  // namespace kv::modules
