#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/base/ProcessorFeatures.h"
#include "kv/dsp/Biquad.h"
#include "kv/dsp/DcBlocker.h"
#include "kv/dsp/OnePole.h"
#include "kv/dsp/Oversampler.h"
#include "kv/dsp/ToneStack.h"
#include "kv/dsp/TriodeStage.h"
#include "kv/module/LinearRamp.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/amp/PowerStage.h"
#include "kv/modules/amp/RestingStages.h"
#include "kv/modules/amp/TubeAmpVoicings.h"

namespace kv::modules {

namespace amp {
/// Unit, smoothing, flags, decimals and group shared by the tube amp's 0 … 10 knobs.
struct KnobOptions {
    ParamUnit unit = ParamUnit::none;
    double smoothingSeconds = 0.02;
    ParamFlags flags = {};
    std::int32_t decimals = 1;
    std::string_view group = {};
};
}  // namespace amp

/// "core.amp.tube": a guitar amp modelled from its circuit in twelve voicings (the table
/// in amp/TubeAmpVoicings.h). Mono: reads input channel 0 and writes the amp to every
/// output channel. The circuit (triode stages, bright shelf, tone stack, master, presence,
/// resonance, sagging power stage, output level and low-pass) runs oversampled: 4× below
/// 88.2 kHz, 2× below 176.4 kHz, else at the rate itself. Knobs are turned into gains and
/// coefficients only at control ticks, every 32 samples, and glide across the tick. A
/// voicing change fades out over 5 ms, rebuilds the circuit from rest and fades back in.
///
/// Threads: prepare on the control thread; process and reset on the audio thread (reset
/// also on the control thread while the module is not running); neither allocates.
class TubeAmp {
public:
    /// The options of "gain" and "master", and of the five tone knobs.
    static constexpr amp::KnobOptions knobOptions{};
    static constexpr amp::KnobOptions toneOptions{.group = "Tone"};

    /// A 0 … 10 knob at 5.
    static constexpr ParamSpec knob(std::string_view id, std::string_view name,
                                    amp::KnobOptions const& options) {
        return {.id = id,
                .name = name,
                .max = 10.0f,
                .defaultValue = 5.0f,
                .unit = options.unit,
                .smoothingSeconds = options.smoothingSeconds,
                .flags = options.flags,
                .decimals = options.decimals,
                .group = options.group};
    }

    static constexpr std::string_view tags[] = {"amp", "tube", "preamp", "distortion", "clean"};
    static ModuleInfo const info;

    struct Params {
        ChoiceParam voicing{
            {.id = "voicing", .name = "Voicing", .defaultValue = 1, .choices = amp::voicingNames}};
        FloatParam gain{knob("gain", "Gain", knobOptions)};
        FloatParam bass{knob("bass", "Bass", toneOptions)};
        FloatParam middle{knob("middle", "Middle", toneOptions)};
        FloatParam treble{knob("treble", "Treble", toneOptions)};
        FloatParam presence{knob("presence", "Presence", toneOptions)};
        FloatParam resonance{knob("resonance", "Resonance", toneOptions)};
        FloatParam master{knob("master", "Master", knobOptions)};
        BoolParam bright{{.id = "bright", .name = "Bright"}};  ///< on at 0.5 and above
        FloatParam level{{.id = "level",
                          .name = "Level",
                          .min = -24.0f,
                          .max = 12.0f,
                          .unit = ParamUnit::decibels,
                          .smoothingSeconds = 0.02}};
    };
    Params params;

    /// Base-rate samples between control ticks; a gain or filter glide lasts one tick.
    static constexpr std::uint64_t controlInterval = 32;

    // Control thread.

    /// Sizes everything for the rate and largest block, builds the wanted voicing and
    /// returns the latency in samples (which stays until the next prepare, whatever voicing
    /// plays later).
    std::uint64_t prepare(ProcessSpec const& spec);

    // Audio thread: no allocation, locks or waits.

    void process(ProcessContext& context) noexcept;
    /// Makes the wanted voicing current and rebuilds it from rest.
    void reset() noexcept;

    // Any thread.

    std::uint64_t latencySamples() const noexcept { return latency; }
    /// The "voicing" value rounded to the nearest whole number and limited to 0 … 11.
    std::uint64_t wantedVoicing() const noexcept;
    std::uint64_t currentVoicing() const noexcept { return voicing; }
    /// 4, 2 or 1 once prepared.
    std::uint64_t oversamplingFactor() const noexcept { return factor; }
    /// How the triode stages run: one by one, or side by side in vector lanes with AVX2 and
    /// FMA, or so with AVX-512's larger register file as well (fewer values spill to memory).
    enum class StageRun { oneByOne, lanesAvx2, lanesAvx512 };
    /// The most the amp may use; prepare picks the most of it that the processor has. Tests
    /// pin one to compare them. Control thread, before prepare.
    void limitStageRun(StageRun most) noexcept { mostStageRun = most; }
    StageRun stageRun() const noexcept { return stageRunInUse; }

private:
    enum class Fade { idle, fadingOut, fadingIn };

    /// The knob values the circuit was last set up for.
    struct Snapshot {
        float gain = -1.0f, bass = -1.0f, middle = -1.0f, treble = -1.0f;
        float presence = -1.0f, resonance = -1.0f, master = -1.0f;
        float level = -1000.0f;
        double brightBlend = -1.0;
    };

    void build(std::uint64_t voicingIndex) noexcept;
    void follow(bool immediate) noexcept;
    void advanceKnobs(std::uint64_t frames) noexcept;
    float fadeGain() const noexcept;
    void run(float* samples, std::uint64_t frames) noexcept;
    void runCircuit(std::span<float> oversampled) noexcept;
    template <std::size_t Count>
    void runStages(std::span<float> oversampled) noexcept;
    /// runStages with the stages in vector lanes: only where the processor has AVX2 and FMA,
    /// and AVX-512 for the second.
    template <std::size_t Count>
    __attribute__((target("avx2,fma"))) void runStagesSideBySide(std::span<float> oversampled) noexcept;
    template <std::size_t Count>
    KV_TARGET_AVX512 void runStagesSideBySideWide(
        std::span<float> oversampled) noexcept;
    /// Their body, which each compiles with its own registers.
    template <std::size_t Count>
    __attribute__((target("avx2,fma"))) void sideBySide(std::span<float> oversampled) noexcept;
    bool brightOn() const noexcept;

    double sampleRate = 0.0;
    std::uint64_t factor = 1;
    double oversampledRate = 0.0;
    std::uint64_t maxBlock = 0;
    std::uint64_t latency = 0;
    std::uint64_t voicing = 1;
    dsp::TriodeLoadLine const* loadLine = nullptr;  ///< null until prepared
    dsp::Oversampler oversampler;
    std::array<float const*, 1> inputPointer{};
    std::array<float*, 1> outputPointer{};

    // Each voicing's stages prepared at their rest points for the oversampled rate, shared
    // with every tube amp at that rate, so that a rebuild on the audio thread only copies
    // them. The shared set outlives the instance's use of it: the instance holds it.
    std::shared_ptr<amp::RestingStages const> restingStages;

    // The circuit of the current voicing.
    dsp::OnePole inputHighPass;
    std::array<dsp::TriodeStage, amp::maxStages> stages{};
    std::array<double, amp::maxStages> stageGains{};
    std::uint64_t stageCount = 1;
    std::uint64_t toneStackAfter = 1;
    StageRun mostStageRun = StageRun::lanesAvx512;
    StageRun stageRunInUse = StageRun::oneByOne;
    // Gains glide in double across a control tick, from unity until the first tick.
    BasicLinearRamp<double> drive{.current = 1.0, .target = 1.0};
    BasicLinearRamp<double> master{.current = 1.0, .target = 1.0};
    BasicLinearRamp<double> outputLevel{.current = 1.0, .target = 1.0};
    dsp::Biquad brightShelf, presenceShelf, resonancePeak, outputLowPass;
    dsp::ToneStackFilter toneStack;
    amp::PowerStage powerStage;
    dsp::Biquad outputHighPass;
    dsp::DcBlocker dcBlocker;

    // Control rate.
    std::uint64_t controlCountdown = controlInterval;
    Snapshot snapshot;
    double brightBlend = 0.0;
    double brightStep = 1.0;  ///< the most the blend moves per tick

    // Voicing fade.
    Fade fade = Fade::idle;
    std::uint64_t fadeLength = 1;
    std::uint64_t fadeCounter = 1;
};

}  // namespace kv::modules
