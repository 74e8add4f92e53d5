#include "kv/modules/delay/Delay.h"

#include <algorithm>
#include <cmath>
#include <numbers>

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
    phase = modulation::SyncedLfo::wrap(phase + increment);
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

[[gnu::always_inline]] inline void Delay::steer(unsigned long line, double target, unsigned long mode) noexcept {
    Tap& tap = taps[line];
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

[[gnu::always_inline]] inline void Delay::place(unsigned long line, double offset, std::uint64_t ahead) noexcept {
    Tap const& tap = taps[line];
    RunPlaces& run = places[line];
    auto const held = [&](double delay) {
        return std::clamp(delay, 1.0, static_cast<double>(lines[line].longestDelay()));
    };
    // Read before this frame's input is written: a read at d is d + 1 samples late.
    run.delay[ahead] = held(tap.tapDelay - 1.0 + offset);
    if (!tap.blending) {
        run.blend[ahead] = -1.0f;
        return;
    }
    run.nextDelay[ahead] = held(tap.nextDelay - 1.0 + offset);
    run.blend[ahead] = tap.blend;
    run.blending = true;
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

[[gnu::always_inline]] inline float Delay::colour(unsigned long line, float x, unsigned long type) noexcept {
    if (type == 0) return toneFilters[line].process(x);
    float const y = toneFilters[line].process(x - lowCutFilters[line].process(x));
    float const k = type == 1 ? 1.5f : 2.0f;
    return std::tanh(k * y) / k;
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
    // the run pushes and so go several frames at a time, then the pushes and outputs, whose
    // filters chain from frame to frame. The reads then overlap instead of each waiting
    // behind the last frame's filters.
    std::array<float, longestRun> leftTaps, rightTaps, feedbacks, mixes;
    std::uint64_t const frames = context.output.frameCount;
    for (std::uint64_t start = 0; start < frames;) {
        std::uint64_t const run = std::min({frames - start, longestRun, safeRun(leftTarget, rightTarget)});
        for (std::uint64_t j = 0; j < run; ++j) {
            feedbacks[j] = params.feedback.ramp.next();
            float const modulation = params.modulation.ramp.next();
            mixes[j] = params.mix.ramp.next();

            steer(0, leftTarget, type);
            double const leftOffset =
                ((slowLfo.rotor.sine + 1.0) * slowDepth + (fastLfo.rotor.sine + 1.0) * fastDepth) * modulation;
            place(0, leftOffset, j);
            steer(1, rightTarget, type);
            // The right side's LFOs run a quarter cycle ahead: sin(x + π/2) is cos x.
            double const rightOffset =
                ((slowLfo.rotor.cosine + 1.0) * slowDepth + (fastLfo.rotor.cosine + 1.0) * fastDepth) * modulation;
            place(1, rightOffset, j);
            slowLfo.advance();
            fastLfo.advance();
        }
        readRun(0, run, leftTaps.data());
        readRun(1, run, rightTaps.data());
        for (std::uint64_t j = 0; j < run; ++j) {
            std::uint64_t const i = start + j;
            float const feedback = feedbacks[j], leftTap = leftTaps[j], rightTap = rightTaps[j];
            float const xL = inputs > 0 ? finiteOrZero(context.input.channel(0)[i]) : 0.0f;
            float const xR = inputs > 1 ? finiteOrZero(context.input.channel(1)[i]) : xL;
            if (layout == pingPong) {
                lines[0].push(colour(0, 0.5f * (xL + xR) + feedback * rightTap, type));
                lines[1].push(colour(1, feedback * leftTap, type));
            } else {
                lines[0].push(colour(0, xL + feedback * leftTap, type));
                lines[1].push(colour(1, xR + feedback * rightTap, type));
            }

            float const dry = std::min(1.0f, 2.0f * (1.0f - mixes[j]));
            float const wet = std::min(1.0f, 2.0f * mixes[j]);
            if (outputs >= 2) {
                context.output.channel(0)[i] = xL * dry + leftTap * wet;
                context.output.channel(1)[i] = xR * dry + rightTap * wet;
            } else if (outputs == 1) {
                context.output.channel(0)[i] = xL * dry + (leftTap + rightTap) * wet * 0.5f;
            }
        }
        start += run;
    }
    silenceChannelsFrom(context.output, 2);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Delay)
