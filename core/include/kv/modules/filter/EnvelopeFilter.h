#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/dsp/Svf.h"
#include "kv/module/LinearRamp.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"

namespace kv::modules {

/// An auto-wah: a resonant state-variable filter whose cut-off the playing level sweeps up
/// or down by up to Range octaves from Frequency, morphing between low-, band- and
/// high-pass. The framework adds the dry/wet mix.
/// prepare: control thread; process, reset: audio thread; read: control thread while
/// process runs (the sweep crosses as one atomic float).
class EnvelopeFilter {
public:
    static std::array<std::string_view, 4> const tags;
    static std::array<std::string_view, 3> const shapes;
    static std::array<std::string_view, 2> const directions;
    static std::array<ReadingSpec, 1> const readingSpecs;
    static ModuleInfo const info;

    struct Params {
        FloatParam sensitivity{{.id = "sensitivity",
                                .name = "Sensitivity",
                                .defaultValue = 0.6f,
                                .unit = ParamUnit::percent,
                                .smoothingSeconds = 0.02}};
        FloatParam frequency{{.id = "frequency",
                              .name = "Frequency",
                              .min = 100.0f,
                              .max = 4000.0f,
                              .mapping = ParamMapping::logarithmic,
                              .defaultValue = 250.0f,
                              .unit = ParamUnit::hertz,
                              .smoothingSeconds = 0.05}};
        FloatParam range{{.id = "range",
                          .name = "Range",
                          .max = 5.0f,
                          .defaultValue = 3.0f,
                          .smoothingSeconds = 0.02,
                          .decimals = 1}};
        FloatParam resonance{{.id = "resonance",
                              .name = "Resonance",
                              .min = 0.7f,
                              .max = 10.0f,
                              .mapping = ParamMapping::logarithmic,
                              .defaultValue = 4.0f,
                              .smoothingSeconds = 0.05,
                              .decimals = 1}};
        ChoiceParam shape{{.id = "shape", .name = "Shape", .choices = shapes}};
        ChoiceParam direction{{.id = "direction", .name = "Direction", .choices = directions}};
        FloatParam attack{{.id = "attack",
                           .name = "Attack",
                           .min = 1.0f,
                           .max = 100.0f,
                           .mapping = ParamMapping::logarithmic,
                           .defaultValue = 6.0f,
                           .unit = ParamUnit::milliseconds}};
        FloatParam decay{{.id = "decay",
                          .name = "Decay",
                          .min = 20.0f,
                          .max = 1500.0f,
                          .mapping = ParamMapping::logarithmic,
                          .defaultValue = 200.0f,
                          .unit = ParamUnit::milliseconds}};
        FloatParam level{{.id = "level",
                          .name = "Level",
                          .min = -18.0f,
                          .max = 12.0f,
                          .unit = ParamUnit::decibels,
                          .smoothingSeconds = 0.05,
                          .decimals = 1}};
    };
    Params params;

    void prepare(ProcessSpec const& spec);

    // Audio thread.
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

    // Control thread, while process may run: the last frame's sweep, 0 to 1.
    void read(std::span<float> out) const;

private:
    /// Moves by equal ratios per sample, so a frequency or Q change sounds even.
    struct RatioGlide {
        double current = 1.0, target = 1.0, ratio = 1.0;
        std::uint64_t remaining = 0, length = 0;
        void jumpTo(double value) noexcept;
        void retarget(double value) noexcept;
        double next() noexcept;
    };

    double sampleRate = 48000.0;
    float attackCoefficient = 0.0f, releaseCoefficient = 0.0f, envelope = 0.0f;
    std::array<dsp::Svf, 2> filters;
    std::array<LinearRamp, 3> weights;  ///< low-pass, band-pass, high-pass
    RatioGlide frequencyGlide, qGlide;
    float lastLevelDb = 0.0f, levelGain = 1.0f;
    std::atomic<float> sweep{0.0f};
};

}  // namespace kv::modules
