#pragma once

#include <array>
#include <atomic>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/base/Transport.h"
#include "kv/dsp/DelayLine.h"
#include "kv/dsp/OnePole.h"
#include "kv/dsp/SineRotor.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/MixParam.h"
#include "kv/modules/modulation/TempoSync.h"

namespace kv::modules {

/// The echo: a left and a right line with feedback, a free or tempo-synced time, three
/// characters (Digital: clean, time changes crossfade; Analog: darker and saturated;
/// Tape: darker still, wavering, time changes glide the pitch) and three layouts (Mono,
/// Ping-pong, Dual with its own right time). Mixes dry and wet itself and rings on after
/// bypass for `tailSeconds`.
/// prepare: control thread; process and reset: audio thread; tailSeconds: any thread
/// (a rebuild asks for it on the control thread while the old graph plays).
class Delay {
public:
    static std::array<std::string_view, 4> const tags;
    static std::array<std::string_view, 3> const types;
    static std::array<std::string_view, 3> const layouts;
    static ModuleInfo const info;

    struct Params {
        ChoiceParam type{{.id = "type", .name = "Type", .choices = types}};
        FloatParam time{{.id = "time",
                         .name = "Time",
                         .min = 20.0f,
                         .max = 2000.0f,
                         .mapping = ParamMapping::logarithmic,
                         .defaultValue = 380.0f,
                         .unit = ParamUnit::milliseconds,
                         .flags = {.tempoSyncable = true}}};
        ChoiceParam sync{modulation::syncParamSpec};
        FloatParam feedback{{.id = "feedback",
                             .name = "Feedback",
                             .max = 0.95f,
                             .defaultValue = 0.35f,
                             .unit = ParamUnit::percent,
                             .smoothingSeconds = 0.02}};
        FloatParam tone{{.id = "tone",
                         .name = "Tone",
                         .min = 1000.0f,
                         .max = 16000.0f,
                         .mapping = ParamMapping::logarithmic,
                         .defaultValue = 7000.0f,
                         .unit = ParamUnit::hertz}};
        FloatParam modulation{{.id = "modulation",
                               .name = "Modulation",
                               .defaultValue = 0.2f,
                               .unit = ParamUnit::percent,
                               .smoothingSeconds = 0.02}};
        ChoiceParam stereo{{.id = "stereo", .name = "Stereo", .choices = layouts}};
        FloatParam ratio{{.id = "ratio",
                          .name = "Right Time",
                          .min = 0.25f,
                          .max = 2.0f,
                          .defaultValue = 0.75f,
                          .decimals = 2}};
        FloatParam mix{mixParamSpec(0.3f)};
    };
    Params params;

    void prepare(ProcessSpec const& spec);  // allocates two lines of just over 4 s

    // Audio thread.
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

    /// The echo time in seconds, 0.02 to 3.99: the synced note length at the transport's
    /// tempo, else Time. Finite for any transport. Any thread.
    double timeSeconds(Transport const& transport) const noexcept;

    /// How long the echoes last after the input stops: until the repeats have fallen by
    /// 60 dB at the current feedback, plus 0.1 s, at the longer of the two times.
    double tailSeconds() const noexcept;

private:
    struct Tap {
        double tapDelay = -1.0;  ///< samples; negative until the first block sets it
        double nextDelay = 0.0;  ///< the delay a Digital crossfade heads for
        float blend = 0.0f;      ///< 0 to 1 through that crossfade
        bool blending = false;
    };
    /// An LFO's phase, with sin and cos of 2π × phase kept by a rotor.
    struct Lfo {
        double phase = 0.0;
        double increment = 0.0;
        dsp::SineRotor rotor;

        void setIncrement(double cyclesPerSample) noexcept;
        void advance() noexcept;
    };

    /// The longest run of frames whose taps are read before their pushes.
    static constexpr std::uint64_t longestRun = 256;
    /// Where a line's taps read in each frame of a run, gathered first so that the reads
    /// themselves go several frames at a time.
    struct RunPlaces {
        std::array<double, longestRun> delay;      ///< samples, held inside the line
        std::array<double, longestRun> nextDelay;  ///< the crossfade's other tap, where one runs
        std::array<float, longestRun> blend;       ///< how far that crossfade is; −1: none
        std::array<float, longestRun> next;        ///< the other tap's reads
        bool blending = false;                     ///< some frame of the run crossfades
    };

    /// Moves a tap one frame towards `target`: a crossfade (Digital) or a glide.
    void steer(Tap& tap, double target, unsigned long mode) const noexcept;
    /// Steers the line's tap through a run of frames whose taps are all read before any of
    /// them is pushed (see `safeRun`), keeping where it reads in each: `offsets` are the
    /// modulation's, one per frame.
    void placeRun(unsigned long line, double target, unsigned long mode, double const* offsets,
                  std::uint64_t count) noexcept;
    /// The line's taps of the run's first `count` frames, from their places.
    void readRun(unsigned long line, std::uint64_t count, float* taps) noexcept;
    /// How many frames may have their taps read before their pushes: fewer than the
    /// shortest delay any tap reads in them (at least 1).
    std::uint64_t safeRun(double leftTarget, double rightTarget) const noexcept;
    /// One value through a line's colour: the tone low-pass, and for Analog and Tape first
    /// the low cut and after it the saturation.
    static float colour(dsp::OnePole& tone, dsp::OnePole& lowCut, float x, unsigned long type) noexcept;
    /// Colours a run of each line's feed in place and pushes it into the line.
    void feedLines(float* left, float* right, std::uint64_t count, unsigned long type) noexcept;

    double sampleRate = 48000.0;
    std::array<dsp::DelayLine, 2> lines;
    std::array<Tap, 2> taps;
    std::array<RunPlaces, 2> places;
    std::array<dsp::OnePole, 2> toneFilters;
    std::array<dsp::OnePole, 2> lowCutFilters;
    Lfo slowLfo, fastLfo;
    float crossfadeStep = 0.0f;     ///< a 50 ms Digital crossfade
    double glideCoefficient = 0.0;  ///< an 80 ms Analog or Tape glide
    /// The time the last block played at: written by process, read by tailSeconds.
    std::atomic<double> timeSecondsNow{0.38};
};

}  // namespace kv::modules
