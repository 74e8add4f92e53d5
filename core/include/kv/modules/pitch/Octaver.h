#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/dsp/DcBlocker.h"
#include "kv/dsp/OnePole.h"
#include "kv/dsp/Svf.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/pitch/PitchVoice.h"

namespace kv::modules {

/// The octaver: square-wave voices one and two octaves under a single-note line, and a
/// pitch-shifted copy one octave over it, mixed with the dry signal. The low voices divide
/// the played note's rising crossings by two and four: each channel tracks the note with
/// an adaptive low-pass and a Schmitt trigger, shapes the squares by the input's envelope,
/// gates them while the tracking is unsure and darkens them with a tone filter.
/// prepare: control thread; process, reset: audio thread.
class Octaver {
public:
    static std::array<std::string_view, 4> const tags;
    static ModuleInfo const info;

    struct Params {
        FloatParam dry{{.id = "dry",
                        .name = "Dry",
                        .defaultValue = 1.0f,
                        .unit = ParamUnit::percent,
                        .smoothingSeconds = 0.02}};
        FloatParam sub{{.id = "sub",
                        .name = "Sub",
                        .defaultValue = 0.7f,
                        .unit = ParamUnit::percent,
                        .smoothingSeconds = 0.02}};
        FloatParam deep{
            {.id = "deep", .name = "Sub 2", .unit = ParamUnit::percent, .smoothingSeconds = 0.02}};
        FloatParam up{{.id = "up", .name = "Up", .unit = ParamUnit::percent, .smoothingSeconds = 0.02}};
        FloatParam tone{{.id = "tone",
                         .name = "Tone",
                         .min = 100.0f,
                         .max = 2000.0f,
                         .mapping = ParamMapping::logarithmic,
                         .defaultValue = 500.0f,
                         .unit = ParamUnit::hertz}};
    };
    Params params;

    /// A peak hold over five slots of `length` samples: the loudest of the last four
    /// complete slots, and of the slot being filled.
    struct RecentPeak {
        std::array<float, 5> slots{};
        std::uint64_t index = 0;
        std::uint64_t count = 0;
        float held = 0.0f;
        void follow(float x, std::uint64_t length) noexcept;
        float value() const noexcept { return slots[index] > held ? slots[index] : held; }
    };

    /// One audio channel's tracker, voices and filters.
    struct Channel {
        dsp::Svf lowCut;   ///< 35 Hz high-pass
        dsp::Svf tracker;  ///< low-pass at trackHz, damping 1
        dsp::OnePole trackerPole;
        float trackHz = 80.0f, trackTarget = 80.0f;
        float lastTracked = 0.0f;
        RecentPeak highPeaks, lowPeaks;
        std::uint64_t holdOff = 0;
        bool armed = false;
        std::uint64_t sinceFire = 0;
        float lastInterval = 0.0f, priorInterval = 0.0f;
        float period = 0.0f;
        std::int32_t alternations = 0, steadyCount = 0, missCount = 0;
        float longestInterval = 0.0f, secondInterval = 0.0f;
        std::uint64_t loudCount = 0;
        bool subFlip = false, deepFlip = false;
        dsp::OnePole envelopeFilter;  ///< 1500 Hz
        RecentPeak envelopePeaks;
        float envelope = 0.0f;
        dsp::OnePole gateFilter;  ///< 4 ms time constant
        dsp::Svf tone;
        dsp::DcBlocker dcBlocker;
        pitch::PitchVoice upVoice;
    };

    void prepare(ProcessSpec const& spec);  // allocates the two octave-up voices

    // Audio thread.
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

    // Per-channel steps; audio thread.
    void retune(Channel& channel) noexcept;
    void fired(Channel& channel) noexcept;
    float lowVoices(Channel& channel, float x, float sub, float deep) noexcept;

    /// The tracking cut-off of a channel now; for tests and meters.
    float trackingHz(std::size_t channel) const noexcept { return channels[channel].trackHz; }

private:
    void clearChannel(Channel& channel) noexcept;

    double sampleRate = 48000.0;
    float lastTone = 500.0f;
    std::uint64_t toneGlide = 1;
    std::uint64_t envelopeSlot = 1;
    float attack = 1.0f, release = 1.0f;
    float glideFast = 1.0f, glideSlow = 1.0f;
    std::uint64_t maxPeriod = 1;
    float piOverRate = 0.0f;
    std::array<Channel, 2> channels;
};

}  // namespace kv::modules
