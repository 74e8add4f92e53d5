#include "kv/modules/delay/Delay.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "kv/module/BuiltInModules.h"
#include "kv/modules/ChannelSilence.h"
#include "kv/modules/FiniteInput.h"
#include "kv/modules/modulation/SyncedLfo.h"

namespace kv::modules {

std::array<std::string_view, 4> const Delay::tags{"delay", "echo", "tape", "ping-pong"};
std::array<std::string_view, 3> const Delay::types{"Digital", "Analog", "Tape"};
std::array<std::string_view, 3> const Delay::layouts{"Mono", "Ping-pong", "Dual"};

ModuleInfo const Delay::info{.id = "core.delay.delay",
                             .version = 1,
                             .name = "Delay",
                             .category = "delay",
                             .tags = tags,
                             .description = "Echoes: clean, dark and gritty, or wavering like tape.",
                             .face = "faces/delay.gear.json",
                             .tailsOnBypass = true,
                             .listed = false};

namespace {

constexpr double shortestSeconds = 0.02;
constexpr double longestSeconds = 3.99;

enum Layout { mono = 0, pingPong = 1, dual = 2 };

/// How each character colours and moves its repeats.
struct Character {
    double toneScale;  ///< of the Tone cutoff
    double lowCutHz;   ///< Analog and Tape only
    double slowHz;     ///< the slow wander
    double slowDepth;  ///< in seconds of delay
    double fastDepth;  ///< of the 6.5 Hz flutter, in seconds
};
constexpr Character cleanCharacter{1.0, 100.0, 0.8, 0.0004, 0.0};
constexpr Character tapeCharacter{0.6, 60.0, 0.6, 0.0015, 0.0002};
constexpr double flutterHz = 6.5;

}  // namespace

void Delay::Lfo::setIncrement(double cyclesPerSample) noexcept {
    increment = cyclesPerSample;
    rotor.setIncrement(cyclesPerSample, phase);
}

[[gnu::always_inline]] inline void Delay::Lfo::advance() noexcept {
    // A phase and an increment below 1 sum below 2: the wrap is then one subtraction (the
    // same float the general wrap gives), and the phase's chain from frame to frame short.
    double const next = phase + increment;
    if (next >= 0.0 && next < 2.0)
        phase = next >= 1.0 ? next - 1.0 : next;
    else
        phase = modulation::SyncedLfo::wrap(next);
    rotor.advance(phase);
}

void Delay::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    auto const longest = static_cast<std::uint64_t>(std::max(0.0, std::floor(4.0 * sampleRate))) + 8;
    for (dsp::DelayLine& line : lines) line.prepare(longest);
    crossfadeStep = static_cast<float>(1.0 / (0.05 * sampleRate));
    glideCoefficient = 1.0 - std::exp(-1.0 / (0.08 * sampleRate));
    reset();
}

void Delay::reset() noexcept {
    for (dsp::DelayLine& line : lines) line.clear();
    taps.fill(Tap{});
    for (dsp::OnePole& filter : toneFilters) filter.reset();
    for (dsp::OnePole& filter : lowCutFilters) filter.reset();
    for (Lfo* lfo : {&slowLfo, &fastLfo}) {
        lfo->phase = 0.0;
        lfo->rotor.restart(0.0);
    }
}

double Delay::timeSeconds(Transport const& transport) const noexcept {
    double const quarterNotes = modulation::syncedQuarterNotes(params.sync.get(), transport);
    double seconds = params.time.get() / 1000.0;
    if (quarterNotes > 0.0) seconds = quarterNotes * 60.0 / transport.tempoBpm;
    // A tempo so small that the time overflows lands on the longest time; nothing here
    // can be NaN, but hold it to the shortest if it ever were.
    if (!(seconds >= shortestSeconds)) return shortestSeconds;
    return std::min(seconds, longestSeconds);
}

double Delay::tailSeconds() const noexcept {
    double const feedback = params.feedback.get();
    double const repeats = feedback < 0.001 ? 1.0 : std::log(0.001) / std::log(feedback) + 1.0;
    double const seconds = timeSecondsNow.load(std::memory_order_relaxed);
    return std::max<double>(params.ratio.get(), 1.0) * seconds * repeats + 0.1;
}

[[gnu::always_inline]] inline void Delay::steer(Tap& tap, double target, unsigned long mode) const noexcept {
    if (tap.tapDelay < 0.0) {
        tap.tapDelay = target;
        return;
    }
    if (mode == 0) {
        // Digital: a new time fades in over 50 ms from a second tap, with no pitch sweep;
        // the target is not looked at again until the fade is done.
        if (tap.blending) {
            tap.blend += crossfadeStep;
            if (tap.blend >= 1.0f) {
                tap.tapDelay = tap.nextDelay;
                tap.blending = false;
                tap.blend = 0.0f;
            }
        } else if (std::abs(target - tap.tapDelay) > 0.5) {
            tap.nextDelay = target;
            tap.blending = true;
            tap.blend = 0.0f;
        }
    } else {
        // Analog and Tape: the read point glides, bending the pitch of the repeats.
        tap.blending = false;
        tap.tapDelay += (target - tap.tapDelay) * glideCoefficient;
    }
}

std::uint64_t Delay::safeRun(double leftTarget, double rightTarget) const noexcept {
    // A tap glides from its delay towards its target, or crossfades to the next delay, and
    // the modulation only lengthens it: none reads shorter than the lowest of them less 1.
    double lowest = std::min(leftTarget, rightTarget);
    for (Tap const& tap : taps) {
        if (tap.tapDelay >= 0.0) lowest = std::min(lowest, tap.tapDelay);
        if (tap.blending) lowest = std::min(lowest, tap.nextDelay);
    }
    return lowest >= 3.0 ? static_cast<std::uint64_t>(lowest) - 2 : 1;
}

void Delay::placeRun(unsigned long line, double target, unsigned long mode, double const* offsets,
                     std::uint64_t count) noexcept {
    RunPlaces& run = places[line];
    auto const longest = static_cast<double>(lines[line].longestDelay());
    // Read before each frame's input is written: a read at d is d + 1 samples late.
    Tap tap = taps[line];
    if (mode == 0 && tap.tapDelay >= 0.0 && !tap.blending && !(std::abs(target - tap.tapDelay) > 0.5)) {
        // A Digital tap at its target and not crossfading stays put all run: only the
        // modulation moves its reads.
        double const base = tap.tapDelay - 1.0;
        for (std::uint64_t j = 0; j < count; ++j) run.delay[j] = std::clamp(base + offsets[j], 1.0, longest);
        return;
    }
    for (std::uint64_t j = 0; j < count; ++j) {
        steer(tap, target, mode);
        run.delay[j] = std::clamp(tap.tapDelay - 1.0 + offsets[j], 1.0, longest);
        if (!tap.blending) {
            run.blend[j] = -1.0f;
            continue;
        }
        run.nextDelay[j] = std::clamp(tap.nextDelay - 1.0 + offsets[j], 1.0, longest);
        run.blend[j] = tap.blend;
        run.blending = true;
    }
    taps[line] = tap;
}

void Delay::readRun(unsigned long line, std::uint64_t count, float* out) noexcept {
    RunPlaces& run = places[line];
    lines[line].readCubicRun(run.delay.data(), out, count);
    if (!run.blending) return;
    // The frames that crossfade read the next delay's tap too; the others never did.
    for (std::uint64_t j = 0; j < count; ++j)
        if (run.blend[j] < 0.0f) run.nextDelay[j] = run.delay[j];
    lines[line].readCubicRun(run.nextDelay.data(), run.next.data(), count);
    for (std::uint64_t j = 0; j < count; ++j)
        if (run.blend[j] >= 0.0f) out[j] = out[j] + (run.next[j] - out[j]) * run.blend[j];
    run.blending = false;
}

[[gnu::always_inline]] inline float Delay::colour(dsp::OnePole& tone, dsp::OnePole& lowCut, float x,
                                                     unsigned long type) noexcept {
    if (type == 0) return tone.process(x);
    float const y = tone.process(x - lowCut.process(x));
    float const k = type == 1 ? 1.5f : 2.0f;
    return std::tanh(k * y) / k;
}

void Delay::feedLines(float* left, float* right, std::uint64_t count, unsigned long type) noexcept {
    // The filters' states live in registers through the run: the two lines' chains
    // interleave, and no store into a line can be taken for a store into a filter.
    std::array<dsp::OnePole, 2> tone = toneFilters, lowCut = lowCutFilters;
    auto const colourAll = [&](auto kind) {
        for (std::uint64_t j = 0; j < count; ++j) {
            left[j] = colour(tone[0], lowCut[0], left[j], decltype(kind)::value);
            right[j] = colour(tone[1], lowCut[1], right[j], decltype(kind)::value);
        }
    };
    if (type == 0)
        colourAll(std::integral_constant<unsigned long, 0>{});
    else if (type == 1)
        colourAll(std::integral_constant<unsigned long, 1>{});
    else
        colourAll(std::integral_constant<unsigned long, 2>{});
    toneFilters = tone;
    lowCutFilters = lowCut;
    lines[0].push(left, count);
    lines[1].push(right, count);
}

void Delay::process(ProcessContext& context) noexcept {
    auto const type = static_cast<unsigned long>(std::clamp(std::round(params.type.get()), 0.0f, 2.0f));
    auto const layout = static_cast<int>(std::clamp(std::round(params.stereo.get()), 0.0f, 2.0f));

    double const seconds = timeSeconds(context.transport);
    timeSecondsNow.store(seconds, std::memory_order_relaxed);
    // Targets stay inside the lines whatever the time and rate: [2, 4 × rate − 4] samples.
    double const topTarget = std::max(2.0, 4.0 * sampleRate - 4.0);
    auto const heldTarget = [&](double samples) { return std::clamp(samples, 2.0, topTarget); };
    double const rightRatio = layout == dual ? params.ratio.get() : 1.0;
    double const leftTarget = heldTarget(seconds * sampleRate);
    double const rightTarget = heldTarget(seconds * sampleRate * rightRatio);

    Character const& character = type == 2 ? tapeCharacter : cleanCharacter;
    for (unsigned long l = 0; l < 2; ++l) {
        toneFilters[l].setCutoff(sampleRate, character.toneScale * params.tone.get());
        lowCutFilters[l].setCutoff(sampleRate, character.lowCutHz);
    }
    double const slowDepth = character.slowDepth * sampleRate;
    double const fastDepth = character.fastDepth * sampleRate;
    bool const validRate = sampleRate > 0.0 && std::isfinite(sampleRate);
    slowLfo.setIncrement(validRate ? character.slowHz / sampleRate : 0.0);
    fastLfo.setIncrement(validRate ? flutterHz / sampleRate : 0.0);

    std::uint64_t const inputs = context.input.channelCount;
    std::uint64_t const outputs = context.output.channelCount;
    // In runs: first where every frame's taps read, then the reads, which depend on nothing
    // the run pushes and so go several frames at a time, then the pushes and outputs. Only
    // the filters chain from frame to frame; the sums around them go a run at a time.
    std::array<float, longestRun> leftTaps, rightTaps, feedbacks, mixes, lefts, rights, leftFeeds, rightFeeds;
    std::array<double, longestRun> leftOffsets, rightOffsets;
    std::uint64_t const frames = context.output.frameCount;
    for (std::uint64_t start = 0; start < frames;) {
        std::uint64_t const run = std::min({frames - start, longestRun, safeRun(leftTarget, rightTarget)});
        // The LFOs step in locals, which the stores of the offsets cannot touch.
        Lfo slow = slowLfo, fast = fastLfo;
        for (std::uint64_t j = 0; j < run; ++j) {
            feedbacks[j] = params.feedback.ramp.next();
            float const modulation = params.modulation.ramp.next();
            mixes[j] = params.mix.ramp.next();
            leftOffsets[j] =
                ((slow.rotor.sine + 1.0) * slowDepth + (fast.rotor.sine + 1.0) * fastDepth) * modulation;
            // The right side's LFOs run a quarter cycle ahead: sin(x + π/2) is cos x.
            rightOffsets[j] =
                ((slow.rotor.cosine + 1.0) * slowDepth + (fast.rotor.cosine + 1.0) * fastDepth) * modulation;
            slow.advance();
            fast.advance();
        }
        slowLfo = slow;
        fastLfo = fast;
        placeRun(0, leftTarget, type, leftOffsets.data(), run);
        placeRun(1, rightTarget, type, rightOffsets.data(), run);
        readRun(0, run, leftTaps.data());
        readRun(1, run, rightTaps.data());

        // Every input is read before any output is written: they may be the same buffers.
        float const* const inLeft = inputs > 0 ? context.input.channel(0) + start : nullptr;
        float const* const inRight = inputs > 1 ? context.input.channel(1) + start : nullptr;
        for (std::uint64_t j = 0; j < run; ++j) lefts[j] = inLeft != nullptr ? finiteOrZero(inLeft[j]) : 0.0f;
        for (std::uint64_t j = 0; j < run; ++j) rights[j] = inRight != nullptr ? finiteOrZero(inRight[j]) : lefts[j];
        if (layout == pingPong) {
            for (std::uint64_t j = 0; j < run; ++j) {
                leftFeeds[j] = 0.5f * (lefts[j] + rights[j]) + feedbacks[j] * rightTaps[j];
                rightFeeds[j] = feedbacks[j] * leftTaps[j];
            }
        } else {
            for (std::uint64_t j = 0; j < run; ++j) {
                leftFeeds[j] = lefts[j] + feedbacks[j] * leftTaps[j];
                rightFeeds[j] = rights[j] + feedbacks[j] * rightTaps[j];
            }
        }
        feedLines(leftFeeds.data(), rightFeeds.data(), run, type);

        auto const dry = [&](std::uint64_t j) { return std::min(1.0f, 2.0f * (1.0f - mixes[j])); };
        auto const wet = [&](std::uint64_t j) { return std::min(1.0f, 2.0f * mixes[j]); };
        if (outputs >= 2) {
            float* const outLeft = context.output.channel(0) + start;
            float* const outRight = context.output.channel(1) + start;
            for (std::uint64_t j = 0; j < run; ++j) outLeft[j] = lefts[j] * dry(j) + leftTaps[j] * wet(j);
            for (std::uint64_t j = 0; j < run; ++j) outRight[j] = rights[j] * dry(j) + rightTaps[j] * wet(j);
        } else if (outputs == 1) {
            float* const out = context.output.channel(0) + start;
            for (std::uint64_t j = 0; j < run; ++j) out[j] = lefts[j] * dry(j) + (leftTaps[j] + rightTaps[j]) * wet(j) * 0.5f;
        }
        start += run;
    }
    silenceChannelsFrom(context.output, 2);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Delay)
