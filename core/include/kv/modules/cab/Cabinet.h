#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kv/base/AudioBuffer.h"
#include "kv/base/ProcessSpec.h"
#include "kv/dsp/Biquad.h"
#include "kv/dsp/Convolver.h"
#include "kv/module/AssetContext.h"
#include "kv/module/LinearRamp.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"

namespace kv::modules {

/// "core.cab.cabinet": a speaker cabinet from an impulse response ("ir") or a cab model
/// ("cab") in each of two slots, A and B, blended, each with its own level, balance,
/// delay (up to 3 ms) and, for cab models, microphone placement; B can be inverted, and
/// a low cut and a high cut shape the sum. A new cab crossfades in over 30 ms; with no
/// cab at all the module passes its input through unchanged. A one-channel input feeds
/// both sides of the cabs and of the pass-through; non-finite input samples count as 0.
///
/// Threads: `load` on the control thread (it allocates and may take milliseconds);
/// prepare on the control thread; use, process and reset on the audio thread (reset also
/// on the control thread while the module is not running), allocation-free. The module
/// keeps non-owning pointers to the current and previous cab of each slot, which the
/// framework's hand-off keeps alive until the next hand-over of that slot.
class Cabinet {
public:
    static constexpr std::string_view kinds[] = {"ir", "cab"};
    static constexpr AssetSlot slots[2] = {{.id = "a", .name = "Cab A", .kinds = kinds},
                                           {.id = "b", .name = "Cab B", .kinds = kinds}};
    static constexpr std::string_view tags[] = {"cab", "speaker", "impulse response"};
    static ModuleInfo const info;

    /// The shared parts of the two slots' parameters.
    static constexpr ParamSpec level(std::string_view id, std::string_view name, std::string_view group) {
        return {.id = id,
                .name = name,
                .min = -24.0f,
                .max = 12.0f,
                .unit = ParamUnit::decibels,
                .smoothingSeconds = 0.02,
                .group = group};
    }
    static constexpr ParamSpec balance(std::string_view id, std::string_view name, std::string_view group) {
        return {
            .id = id, .name = name, .min = -1.0f, .smoothingSeconds = 0.02, .decimals = 2, .group = group};
    }
    static constexpr ParamSpec delay(std::string_view id, std::string_view name, std::string_view group) {
        return {.id = id,
                .name = name,
                .max = 3.0f,
                .unit = ParamUnit::milliseconds,
                .smoothingSeconds = 0.05,
                .decimals = 3,
                .group = group};
    }
    static constexpr ParamFlags shapesCab{.automatable = false, .shapesAssets = true};
    static constexpr ParamSpec micPosition(std::string_view id, std::string_view name,
                                           std::string_view group) {
        return {.id = id,
                .name = name,
                .defaultValue = 0.3f,
                .unit = ParamUnit::percent,
                .flags = shapesCab,
                .group = group};
    }
    static constexpr ParamSpec micDistance(std::string_view id, std::string_view name,
                                           std::string_view group) {
        return {.id = id,
                .name = name,
                .min = 0.5f,
                .max = 50.0f,
                .mapping = ParamMapping::logarithmic,
                .defaultValue = 2.0f,
                .flags = shapesCab,
                .decimals = 1,
                .group = group};
    }

    /// A low or high cut, off at the end of its range that `offHz` names.
    static constexpr ParamSpec cut(std::string_view id, std::string_view name, float minHz, float maxHz,
                                   float offHz) {
        return {.id = id,
                .name = name,
                .min = minHz,
                .max = maxHz,
                .mapping = ParamMapping::logarithmic,
                .defaultValue = offHz,
                .unit = ParamUnit::hertz};
    }

    struct Params {
        FloatParam blend{
            {.id = "blend", .name = "A/B Blend", .unit = ParamUnit::percent, .smoothingSeconds = 0.02}};
        FloatParam levelA{level("levelA", "A Level", "Cab A")};
        FloatParam panA{balance("panA", "A Balance", "Cab A")};
        FloatParam delayA{delay("delayA", "A Delay", "Cab A")};
        FloatParam micPositionA{micPosition("micPositionA", "A Mic Position", "Cab A")};
        FloatParam micDistanceA{micDistance("micDistanceA", "A Mic Distance (cm)", "Cab A")};
        FloatParam levelB{level("levelB", "B Level", "Cab B")};
        FloatParam panB{balance("panB", "B Balance", "Cab B")};
        FloatParam delayB{delay("delayB", "B Delay", "Cab B")};
        BoolParam invertB{{.id = "invertB", .name = "B Invert", .group = "Cab B"}};  ///< on at 0.5 and above
        FloatParam micPositionB{micPosition("micPositionB", "B Mic Position", "Cab B")};
        FloatParam micDistanceB{micDistance("micDistanceB", "B Mic Distance (cm)", "Cab B")};
        FloatParam lowCut{cut("lowCut", "Low Cut", 20.0f, 400.0f, 20.0f)};            ///< off at 20 Hz
        FloatParam highCut{cut("highCut", "High Cut", 2000.0f, 20000.0f, 20000.0f)};  ///< off at 20 kHz
    };
    Params params;

    /// One slot's playable cab: a two-channel convolver over the fitted response.
    struct Loaded {
        dsp::Convolver convolver;
        std::uint64_t kernelFrames = 0;  ///< the response's length after fitting
    };

    // Control thread.

    /// Builds the cab of the context's slot: an impulse response fitted by
    /// `fitImpulseResponse`, or a cab model rendered for the slot's microphone. Null for an
    /// empty slot or an asset of another kind. Allocates.
    static std::unique_ptr<Loaded> load(AssetContext<Params> const& context);

    /// An impulse response made ready to play at `sampleRate` (Hz): cut after its last
    /// sample above −80 dB of its peak and at one second (a cut end fades out over at most
    /// 256 samples), then scaled to an energy per channel of 48000 / rate (1 at 48 kHz; the
    /// rate term is skipped for a rate that is not a positive finite number). Samples that
    /// are not finite count as 0. A response with no sound left becomes one silent sample.
    /// Allocates.
    static AudioBuffer fitImpulseResponse(ConstAudioBlock response, double sampleRate);

    void prepare(ProcessSpec const& spec);

    // Audio thread: no allocation, locks or waits.

    /// Takes a new cab (or none) into slot 0 (A) or 1 (B) and starts the 30 ms crossfade.
    void use(std::uint64_t slot, Loaded* loaded) noexcept;
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

    // Any thread.

    /// The longest response it plays.
    double tailSeconds() const noexcept { return 1.0; }

private:
    struct Slot {
        Loaded* current = nullptr;
        Loaded* previous = nullptr;
        std::uint64_t crossfadeLeft = 0;
        std::vector<float> left, right;  ///< delay rings, a power of two long
        std::uint64_t mask = 0;
        std::uint64_t writeIndex = 0;
        std::uint64_t longestDelay = 0;  ///< samples
        LinearRamp polarity;             ///< +1 or −1; A stays at +1
        float levelDb = 0.0f;            ///< the last level turned into `gain`
        float gain = 1.0f;
    };

    void designFilters(bool glide) noexcept;
    void convolveSlot(Slot& slot, ConstAudioBlock input, AudioBuffer& scratch, std::uint64_t frames) noexcept;
    /// Two channels of `input` from `offset` with non-finite samples as 0, in a scratch.
    ConstAudioBlock cleanInput(ConstAudioBlock input, std::uint64_t offset, std::uint64_t frames) noexcept;
    void render(ConstAudioBlock input, AudioBlock output) noexcept;
    /// One frame of the sum through the high cut, then the low cut, where they are on.
    void applyCuts(float& left, float& right) noexcept;
    /// Whether no ramp, fade or crossfade runs: every gain, balance and delay then holds
    /// for the whole block.
    bool isSteady() const noexcept;
    /// render for a steady block, a pass per slot over the block; an empty slot costs nothing.
    void renderSteady(ConstAudioBlock input, AudioBlock output) noexcept;
    static AudioBlock scratchBlock(AudioBuffer& buffer, std::uint64_t frames) noexcept {
        return buffer.block().subBlock(0, frames);
    }

    double sampleRate = 48000.0;
    std::uint64_t maxBlock = 1;
    std::uint64_t crossfadeLength = 1;
    std::array<Slot, 2> cabs;
    LinearRamp passThrough;  ///< the dry signal's gain: 1 with no cab, else 0
    AudioBuffer scratchA, scratchB, scratchFade, cleanScratch;
    std::array<float const*, 2> cleanChannels{};  ///< the cleaned input's sides (one copy for a mono input)
    AudioBuffer sumScratch;    ///< a steady block's right sum when the output has one channel
    AudioBuffer delayScratch;  ///< a slot's delay ring and block in one line, per side
    float designedLowCut = 20.0f;
    float designedHighCut = 20000.0f;
    bool lowCutActive = false;
    bool highCutActive = false;
    std::array<dsp::Biquad, 2> lowCutFilters;   ///< high-passes, left and right
    std::array<dsp::Biquad, 2> highCutFilters;  ///< low-passes, left and right
};

}  // namespace kv::modules
