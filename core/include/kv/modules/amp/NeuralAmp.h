#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kv/base/AudioBuffer.h"
#include "kv/base/ProcessSpec.h"
#include "kv/dsp/Biquad.h"
#include "kv/dsp/RateBridge.h"
#include "kv/module/AssetContext.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"

namespace kv::nam {
class Dsp;
}

namespace kv::modules {

/// The built-in module "core.amp.neural": plays a neural capture (a decoded ".nam" file)
/// on one mono signal, with an input level before it, a three-band tone control and an
/// output level after it, and optional levelling of every capture to one loudness.
///
/// The network runs at the capture's own rate behind a rate bridge when the host runs at
/// another; the module reports the bridge's round trip as its latency and delays its dry
/// signal by the same, so bypass, mix and the graph's latency compensation line up. A new
/// capture (or none) fades in over 30 ms.
///
/// Threads: `load` runs on the control thread and builds everything a capture needs;
/// `prepare`, `latencySamples` and `problem` are control-thread calls; `use`, `process`
/// and `reset` run on the audio thread and never allocate, lock or wait.
class NeuralAmp {
public:
    static constexpr std::string_view tags[] = {"amp", "capture", "neural", "profile", "nam"};
    static constexpr std::string_view kinds[] = {"nam"};
    static constexpr AssetSlot slots[1] = {{.id = "capture", .name = "Capture", .kinds = kinds}};
    static ModuleInfo const info;

    /// What the three tone controls share: unit, smoothing, flags, decimals and group.
    static constexpr ParamSpec toneOptions{.unit = ParamUnit::decibels,
                                           .smoothingSeconds = 0.02,
                                           .flags = {.automatable = true},
                                           .decimals = 1,
                                           .group = "Tone"};
    /// A tone control of ±12 dB with the shared options.
    static constexpr ParamSpec tone(std::string_view id, std::string_view name) {
        ParamSpec spec = toneOptions;
        spec.id = id;
        spec.name = name;
        spec.min = -12.0f;
        spec.max = 12.0f;
        return spec;
    }

    /// A level control from -24 dB up to `maxDb`, smoothed over 20 ms, ungrouped.
    static constexpr ParamSpec level(std::string_view id, std::string_view name, float maxDb) {
        return {.id = id,
                .name = name,
                .min = -24.0f,
                .max = maxDb,
                .unit = ParamUnit::decibels,
                .smoothingSeconds = 0.02,
                .decimals = 1};
    }

    struct Params {
        FloatParam input{level("input", "Input", 24)};
        FloatParam bass{tone("bass", "Bass")};
        FloatParam middle{tone("middle", "Middle")};
        FloatParam treble{tone("treble", "Treble")};
        FloatParam output{level("output", "Output", 12)};
        BoolParam even{{.id = "even", .name = "Even Loudness", .defaultValue = 1}};
    };

    /// One capture ready to play, built by `load` on the control thread and owned by the
    /// framework's hand-off, which frees it there. Destruction frees the bridge, then the
    /// model (the reverse of the member order).
    struct Loaded {
        Loaded();
        ~Loaded();
        Loaded(Loaded const&) = delete;
        Loaded& operator=(Loaded const&) = delete;

        std::unique_ptr<nam::Dsp> model;
        dsp::RateBridge bridge;  ///< host rate ↔ the rate the network runs at
        float levelling = 1.0f;  ///< linear gain to the common loudness of -18 dB
    };

    /// What building a capture gave: the capture, or nothing and why (a whole sentence
    /// for the user; empty for an empty slot or an asset of another kind).
    struct Built {
        std::unique_ptr<Loaded> loaded;
        std::string problem;
    };

    /// The widest ratio between the host rate and a capture's rate that is converted: the
    /// span of rates a capture may declare (8 to 384 kHz). The converters grow with the
    /// ratio, so a wider one is refused before anything is built.
    static constexpr double maxRateRatio = 48.0;
    /// The loudness every capture is levelled to when "even" is on (dB).
    static constexpr double commonLoudnessDb = -18.0;
    /// Network output beyond this is clamped; it is far above any real capture's.
    static constexpr float outputLimit = 100.0f;

    Params params;

    NeuralAmp();
    ~NeuralAmp();
    NeuralAmp(NeuralAmp const&) = delete;
    NeuralAmp& operator=(NeuralAmp const&) = delete;

    // Control thread.

    /// Builds a capture for the context's spec from its asset, off the audio thread:
    /// checks the rate ratio, builds and prewarms the network and prepares its bridge.
    /// Never throws but std::bad_alloc.
    [[nodiscard]] static Built build(AssetContext<Params> const& context);
    /// `build`, leaving its problem and the capture's latency for the module whose
    /// parameters the context carries (see `problem` and `latencySamples`).
    static std::unique_ptr<Loaded> load(AssetContext<Params> const& context);
    /// Sizes everything for the rate and maximum block; clears running state.
    void prepare(ProcessSpec const& spec);
    /// The delay of the output in frames: the round trip of the newest capture's bridge
    /// since the last prepare, else the round trip between the host rate and 48 kHz.
    /// Every bridge is padded to at least the latter, so only a capture whose own round
    /// trip is longer (one trained at neither the host rate nor 48 kHz) raises it. Beware:
    /// the instance caches this figure after prepare (which builds a filled slot first),
    /// so a capture set after prepare that raises it is compensated from the next prepare
    /// or graph compile on.
    std::uint64_t latencySamples() const;
    /// Why the newest capture built for this module does not play; empty when it plays
    /// or the slot is empty.
    std::string problem() const;

    // Audio thread: no allocation, locks or waits.

    /// Takes a capture (or none) into play and starts the 30 ms crossfade from the one
    /// before; keeps using that one until the fade ends, never an older one.
    void use(std::uint64_t slot, Loaded* loaded) noexcept;
    void process(ProcessContext& context) noexcept;
    /// Clears the bridges, delay and filter states and ends a crossfade at once; keeps the
    /// captures, the filter coefficients and the networks' own state.
    void reset() noexcept;

    // Any thread; for tests and tools.
    std::uint64_t crossfadeFrames() const noexcept { return crossfadeLength; }

private:
    void play(Loaded& capture, float const* input, float* output, std::uint64_t frames, bool even) noexcept;
    void designTone() noexcept;
    void delayDry(float const* input, float* output, std::uint64_t frames) noexcept;
    void setDryDelay(std::uint64_t frames) noexcept;

    double rate = 48000.0;
    std::uint64_t latency = 0;  ///< the host rate's round trip through 48 kHz
    std::uint64_t crossfadeLength = 1;
    std::uint64_t crossfadeLeft = 0;
    Loaded* current = nullptr;
    Loaded* previous = nullptr;

    // The dry signal's delay: a ring long enough for the largest round trip a capture may
    // need at this rate, so that the delay can follow the capture on the audio thread.
    std::vector<float> dryRing;
    std::uint64_t dryMask = 0;
    std::uint64_t dryWrite = 0;
    std::uint64_t dryDelay = 0;

    /// Three 64-byte-aligned lanes of the maximum block: the input after its level, the
    /// delayed dry signal, the previous capture's output during a crossfade.
    AudioBuffer scratch;
    float* laneA = nullptr;
    float* laneB = nullptr;
    float* laneC = nullptr;

    dsp::Biquad bass;
    dsp::Biquad middle;
    dsp::Biquad treble;
    float lastBass = -100.0f;
    float lastMiddle = -100.0f;
    float lastTreble = -100.0f;
};

}  // namespace kv::modules
