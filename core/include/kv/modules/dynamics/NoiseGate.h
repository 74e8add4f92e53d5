#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"

namespace kv::modules {

/// "core.dynamics.gate": a stereo noise gate that silences hiss and hum between notes. A
/// sliding peak window watches the gate's own input or the key on its second input bus;
/// the gate opens above the threshold, stays open down to a lower close level
/// (hysteresis) and for a hold time after that, then fades out over the release time; it
/// fades in over the attack time. Its threshold follows the player's measured noise floor
/// where the engine offers one.
///
/// Threads: prepare on the control thread; process and reset on the thread that runs the
/// graph, never at once. No readings.
class NoiseGate {
public:
    static constexpr std::string_view tags[] = {"gate", "noise", "hiss"};
    static constexpr std::string_view keys[] = {"Own input", "Second input"};
    static ModuleInfo const info;

    struct Params {
        FloatParam threshold{{.id = "threshold",
                              .name = "Threshold",
                              .min = -90,
                              .max = 0,
                              .defaultValue = -60,
                              .unit = ParamUnit::decibels,
                              .flags = {.followsNoiseFloor = true}}};
        FloatParam hysteresis{{.id = "hysteresis",
                               .name = "Hysteresis",
                               .min = 0,
                               .max = 20,
                               .defaultValue = 4,
                               .unit = ParamUnit::decibels}};
        FloatParam attack{{.id = "attack",
                           .name = "Attack",
                           .min = 0.1f,
                           .max = 50,
                           .mapping = ParamMapping::logarithmic,
                           .defaultValue = 0.5f,
                           .unit = ParamUnit::milliseconds}};
        FloatParam hold{{.id = "hold",
                         .name = "Hold",
                         .min = 0,
                         .max = 500,
                         .defaultValue = 25,
                         .unit = ParamUnit::milliseconds}};
        FloatParam release{{.id = "release",
                            .name = "Release",
                            .min = 5,
                            .max = 2000,
                            .mapping = ParamMapping::logarithmic,
                            .defaultValue = 80,
                            .unit = ParamUnit::milliseconds}};
        ChoiceParam key{{.id = "key", .name = "Key", .defaultValue = 0, .choices = keys}};
    };
    Params params;

    /// The detector's sliding peak: the largest input of the last eight 4.5 ms blocks and
    /// of the block being filled, so a peak holds the level up for 8 to 9 blocks (36 to
    /// 40.5 ms at 48 kHz) and costs an eight-way maximum once per block.
    struct PeakWindow {
        void prepare(double rate) noexcept;
        void reset() noexcept;
        /// One magnitude in (0 or more); the windowed peak out.
        float push(float x) noexcept {
            running = x > running ? x : running;
            float const peak = maximum > running ? maximum : running;
            if (++count >= blockLength) {
                slots[next] = running;
                next = (next + 1) % slots.size();
                maximum = slots[0];
                for (float s : slots) maximum = s > maximum ? s : maximum;
                running = 0.0f;
                count = 0;
            }
            return peak;
        }

        std::array<float, 8> slots{};
        float maximum = 0.0f;             ///< of the eight slots
        float running = 0.0f;             ///< of the block being filled
        std::uint64_t blockLength = 216;  ///< frames per slot
        std::uint64_t count = 0;          ///< frames in the block being filled
        std::uint64_t next = 0;           ///< slot the next closed block fills
    };

    // Control thread.
    void prepare(ProcessSpec const& spec);

    // Audio thread: no allocation, locks or waits.
    /// Recomputes the levels, coefficients and hold length whose parameters changed.
    void refresh() noexcept;
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

private:
    double sampleRate = 48000.0;
    // The parameter values the derived ones below were computed from.
    float seenThreshold = 1.0f, seenHysteresis = -1.0f, seenAttack = -1.0f, seenHold = -1.0f,
          seenRelease = -1.0f;
    float openLevel = 1.0f, closeLevel = 1.0f;  ///< linear
    float attackCoefficient = 1.0f, releaseCoefficient = 0.0f;
    std::uint64_t holdFrames = 0;
    PeakWindow window;
    std::uint64_t holdCount = 0;
    float gain = 0.0f;
    bool open = false;
};

}  // namespace kv::modules
