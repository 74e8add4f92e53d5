/*
 * Subtracts a learnt copy of the mains hum from the input. The copy is a sum of harmonics on one
 * shared phase: for each sample processSample() predicts the hum, forms the residual, and lets
 * learn() correct weights and frequency only while input and residual both count as quiet, so that
 * notes are not learnt as hum. Two QuietLevel objects supply that judgement, and a MainsListener
 * can pick 50 or 60 Hz from the same quiet stretches. prepare() has to run before process(), since
 * it derives the steps and counts and ends in reset(). Readings cross to read() through relaxed
 * atomics.
 */
#include "kv/modules/input/HumFilter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "kv/module/BuiltInModules.h"
#include "kv/modules/FiniteInput.h"

namespace kv::modules {
namespace {

constexpr double twoPi = 2.0 * std::numbers::pi;
constexpr double infinity = std::numeric_limits<double>::infinity();
// A power ratio of about 1.5 dB: what still counts as the same quiet level.
constexpr double steadyRatio = 1.4125;
// Below this mean square the signal is taken as digital silence.
constexpr double silentPower = 1e-14;

/// A time in seconds as a whole number of samples, at least 1.
std::uint64_t countFor(double seconds, double rate) noexcept {
    return static_cast<std::uint64_t>(std::max(1.0, std::round(seconds * rate)));
}

int mainsOf(float value) noexcept {
    return value > 55.0f ? 60 : 50;
}

}  // namespace

std::array<std::string_view, 4> const HumFilter::tags{"hum", "mains", "buzz", "noise"};
// publish() stores an index into this list as a float, so this order and the numbers there must
// change together.
std::array<std::string_view, 3> const HumFilter::heardChoices{"Nothing yet", "50 Hz", "60 Hz"};
std::array<ReadingSpec, 2> const HumFilter::readingSpecs{{
    {.id = "heard",
     .name = "Heard",
     .kind = ReadingKind::state,
     .min = 0,
     .max = 2,
     .count = 1,
     .choices = heardChoices},
    {.id = "hum",
     .name = "Hum Removed",
     .kind = ReadingKind::level,
     .unit = ParamUnit::decibels,
     .min = -100,
     .max = -20,
     .count = 1},
}};

ModuleInfo const HumFilter::info{
    .id = "core.input.hum",
    .name = "Hum Filter",
    .category = "input",
    .tags = tags,
    .description = "Takes mains hum and its buzz off the input, between and under the notes.",
    .inputChannels = 1,
    .outputChannels = 1,
    .face = "faces/hum-filter.gear.json",
    .readingSpecs = readingSpecs,
};

void HumFilter::QuietLevel::prepare(double rate) noexcept {
    alpha = 1.0 - std::exp(-1.0 / (0.03 * rate));
    steadyAfter = countFor(0.2, rate);
    settleAfter = countFor(1.0, rate);
}

void HumFilter::QuietLevel::reset() noexcept {
    fast = slow = 0.0;
    floor = candidate = infinity;
    runMin = runMax = 0.0;
    runLength = 0;
}

// Smooths the power twice, then measures how long the result has stayed within steadyRatio from
// lowest to highest. The floor drops as soon as a run of 0.2 s offers a lower candidate but rises
// only after a full second, so a briefly held note does not become the quiet level.
void HumFilter::QuietLevel::push(double power) noexcept {
    fast += alpha * (power - fast);
    slow += alpha * (fast - slow);
    // Silence ends the run but leaves floor alone, so the level known before a gap still holds
    // after it. Tiny values are zeroed before they decay into denormals.
    if (slow < silentPower) {
        if (fast < 1e-30) fast = 0.0;
        if (slow < 1e-30) slow = 0.0;
        runMin = runMax = slow;
        candidate = infinity;
        runLength = 0;
        return;
    }
    runMin = std::min(runMin, slow);
    runMax = std::max(runMax, slow);
    if (runLength == 0 || runMax > steadyRatio * runMin) {
        runMin = runMax = slow;
        candidate = infinity;
        runLength = 1;
        return;
    }
    if (runLength < settleAfter) ++runLength;
    if (runLength >= steadyAfter) {
        candidate = std::min(candidate, slow);
        if (runLength >= settleAfter || candidate < floor) floor = candidate;
    }
}

void HumFilter::MainsListener::prepare(double rate) noexcept {
    // judge() relies on this order: three harmonics of 50 Hz, then three of 60 Hz. All are
    // multiples of 10 Hz, so a 100 ms window holds whole cycles of each and they barely leak into
    // one another.
    constexpr double frequencies[] = {50, 100, 150, 60, 120, 180};
    for (std::size_t i = 0; i < resonators.size(); ++i)
        resonators[i].c = 2.0 * std::cos(twoPi * frequencies[i] / rate);
    windowLength = countFor(0.1, rate);
}

void HumFilter::MainsListener::interrupt() noexcept {
    for (Resonator& r : resonators) r.s1 = r.s2 = 0.0;
    count = 0;
    energy = 0.0;
}

void HumFilter::MainsListener::reset() noexcept {
    interrupt();
    lastVerdict = run = believed = 0;
}

// Runs one Goertzel resonator per frequency and judges at the end of each window. A first belief
// needs four equal verdicts in a row, about 0.4 s; replacing one needs eight. An undecided window
// breaks the row but keeps the belief.
void HumFilter::MainsListener::listen(double x) noexcept {
    for (Resonator& r : resonators) {
        double const s0 = r.c * r.s1 - r.s2 + x;
        r.s2 = r.s1;
        r.s1 = s0;
    }
    energy += x * x;
    if (++count < windowLength) return;
    std::int32_t const verdict = judge();
    interrupt();
    if (verdict == 0) {
        lastVerdict = run = 0;
        return;
    }
    run = verdict == lastVerdict ? run + 1 : 1;
    lastVerdict = verdict;
    std::int32_t const need = believed != 0 ? 8 : 4;
    if (verdict != believed && run >= need) believed = verdict;
    run = std::min(run, need);
}

std::int32_t HumFilter::MainsListener::judge() const noexcept {
    double const n = static_cast<double>(windowLength);
    double const mean = energy / n;
    if (mean < silentPower) return 0;
    std::array<double, 6> power{};
    for (std::size_t i = 0; i < resonators.size(); ++i) {
        Resonator const& r = resonators[i];
        // Scales the Goertzel result to a mean square: a sine of amplitude A has magnitude A * n /
        // 2, which gives A * A / 2 here, comparable with mean. Rounding may dip below zero, hence
        // the max.
        power[i] = 2.0 * std::max(0.0, r.s1 * r.s1 + r.s2 * r.s2 - r.c * r.s1 * r.s2) / (n * n);
    }
    double const e50 = power[0] + power[1] + power[2];
    double const e60 = power[3] + power[4] + power[5];
    double const high = std::max(e50, e60);
    if (0.05 * mean > high || 8.0 * std::min(e50, e60) > high) return 0;
    std::size_t const win = e50 > e60 ? 0 : 3;
    std::size_t const lose = 3 - win;
    int counted = 0;
    for (std::size_t k = 0; k < 3; ++k)
        if (power[win + k] >= 0.005 * mean && power[win + k] >= 8.0 * power[lose + k]) ++counted;
    // One strong partial could be a low note, so at least two of the three harmonics must stand
    // out on their own before a mains frequency is named.
    if (counted < 2) return 0;
    return win == 0 ? 50 : 60;
}

void HumFilter::prepare(ProcessSpec const& spec) {
    rate = spec.sampleRate > 0.0 && std::isfinite(spec.sampleRate) ? spec.sampleRate : 48000.0;
    // Squared cosines and sines average one half, so the factor 2 gives the weights a time
    // constant of 0.12 s.
    weightStep = 2.0 / (0.12 * rate);
    frequencyStep = 1.0 / (0.6 * rate);
    fadeInStep = 1.0 / (0.25 * rate);
    staleFadeStep = 1.0 / (2.0 * rate);
    switchFadeStep = 1.0 / (0.005 * rate);
    staleAfter = countFor(4.0, rate);
    recoverAfter = countFor(0.25, rate);
    residualPatience = countFor(0.5, rate);
    snapshotInterval = countFor(0.01, rate);
    publishInterval = countFor(0.02, rate);
    inputLevel.prepare(rate);
    residualLevel.prepare(rate);
    listener.prepare(rate);
    reset();
}

void HumFilter::reset() noexcept {
    chosenMains = mainsOf(params.mains.get());
    detectOn = params.detect.get() >= 0.5f;
    inputLevel.reset();
    residualLevel.reset();
    listener.reset();
    phase = 0.0;
    snapshotCountdown = 0;
    publishCountdown = 0;
    changeMains(chosenMains);
    heard.store(0.0f, std::memory_order_relaxed);
    humRemovedDb.store(-100.0f, std::memory_order_relaxed);
}

// Starts an empty model at hz. Full gain causes no jump because an empty model predicts zero, and
// the residual floor is dropped because it was measured against the old model.
void HumFilter::changeMains(int hz) noexcept {
    inUse = hz;
    double const omega0 = twoPi * hz / rate;
    lowestOmega = omega0 - twoPi / rate;
    highestOmega = omega0 + twoPi / rate;
    // learn() may raise the frequency by 1 Hz, so hz + 1 keeps the top harmonic under 0.45 of the
    // rate. At a rate of 8000 and 50 Hz this is 3600 / 51, so 70 harmonics before the cap.
    double const fit = std::floor(0.45 * rate / (hz + 1.0));
    harmonics = static_cast<std::uint64_t>(std::clamp(fit, 1.0, static_cast<double>(maxHarmonics)));
    tracked = std::min<std::uint64_t>(harmonics, 8);
    model = Model{};
    model.omega = omega0;
    newer = older = model;
    residualLevel.floor = infinity;
    gain = 1.0;
    wasAdapting = stale = false;
    sinceAdapting = adaptingWhileStale = residualLoud = 0;
}

// One least-mean-squares step: each weight moves along its own cosine or sine by the residual. A
// wrong frequency shows up as a steady rotation of the weight pairs, so err sums the rotation of
// the tracked harmonics, measured against the weights before they change.
void HumFilter::learn(double residual, std::array<double, maxHarmonics> const& cosines,
                      std::array<double, maxHarmonics> const& sines) noexcept {
    double const d = residual * weightStep;
    double err = 0.0;
    double norm = 0.0;
    double power = 0.0;
    for (std::uint64_t i = 0; i < harmonics; ++i) {
        double const deltaA = cosines[i] * d;
        double const deltaB = sines[i] * d;
        double& a = model.a[i];
        double& b = model.b[i];
        if (i < tracked) {
            double const k = static_cast<double>(i + 1);
            err += k * (deltaA * b - deltaB * a);
            norm += k * k * (a * a + b * b);
        }
        a += deltaA;
        b += deltaB;
        power += a * a + b * b;
    }
    model.power = 0.5 * power;
    // Dividing by norm turns err into an angle. The residual term holds the frequency still while
    // the weights are small compared with the noise.
    model.omega += err / (20.0 * residualLevel.slow + norm + 1e-30) * frequencyStep;
    model.omega = std::clamp(model.omega, lowestOmega, highestOmega);
}

void HumFilter::limitEstimate() noexcept {
    // The model may hold at most 1.4125 times the lower of the present input level and its quiet
    // floor. Amplitudes scale with the square root, so a model at four times the limit has its
    // weights halved.
    double const limit = steadyRatio * std::min(inputLevel.slow, inputLevel.floor);
    if (model.power <= limit) return;
    if (limit < silentPower) {
        model.a.fill(0.0);
        model.b.fill(0.0);
        model.power = 0.0;
        return;
    }
    double const scale = std::sqrt(limit / model.power);
    for (std::uint64_t i = 0; i < harmonics; ++i) {
        model.a[i] *= scale;
        model.b[i] *= scale;
    }
    model.power = limit;
}

void HumFilter::publish() noexcept {
    heard.store(listener.believed == 0    ? 0.0f
                : listener.believed == 50 ? 1.0f
                                          : 2.0f,
                std::memory_order_relaxed);
    double const removed = gain * gain * model.power;
    humRemovedDb.store(removed > 1e-10 ? static_cast<float>(10.0 * std::log10(removed)) : -100.0f,
                       std::memory_order_relaxed);
}

float HumFilter::processSample(float input, int target) noexcept {
    double const x = input;
    inputLevel.push(x * x);

    phase += model.omega;
    if (phase >= twoPi) phase -= twoPi;
    std::array<double, maxHarmonics> cosines;
    std::array<double, maxHarmonics> sines;
    double const c1 = std::cos(phase);
    double const s1 = std::sin(phase);
    double c = c1;
    double s = s1;
    double hum = 0.0;
    for (std::uint64_t i = 0; i < harmonics; ++i) {
        cosines[i] = c;
        sines[i] = s;
        hum += model.a[i] * c + model.b[i] * s;
        double const nextC = c * c1 - s * s1;
        s = s * c1 + c * s1;
        c = nextC;
    }

    double const residual = x - hum;
    residualLevel.push(residual * residual);

    bool const inputQuiet = inputLevel.quiet();
    bool adapting = false;
    // Learning needs the input and the residual both quiet. If only the residual stays loud for
    // 0.5 s, the hum itself has probably changed, so the old residual floor is forgotten to let a
    // new one form; a stale model does this at once.
    if (target == inUse && inputQuiet) {
        if (residualLevel.quiet()) {
            adapting = true;
            residualLoud = 0;
        } else if (++residualLoud >= residualPatience || stale) {
            residualLevel.floor = infinity;
            residualLoud = 0;
        }
    } else {
        residualLoud = 0;
    }

    if (snapshotCountdown != 0) {
        --snapshotCountdown;
    } else {
        older = newer;
        newer = model;
        snapshotCountdown = snapshotInterval - 1;
    }

    if (adapting) {
        learn(residual, cosines, sines);
        sinceAdapting = 0;
        // The count is not cleared when learning pauses, so several short rests can add up to the
        // 0.25 s that ends staleness.
        if (stale && ++adaptingWhileStale >= recoverAfter) stale = false;
    } else {
        // Learning stops a little after a note starts: what was learnt in the last
        // 10 to 20 ms may already hold some of the note, so it is undone.
        if (wasAdapting) model = newer = older;
        // After 4 s without learning the model no longer counts as current, and its gain fades out
        // below over 2 s.
        if (model.power > 0.0 && !stale && ++sinceAdapting >= staleAfter) {
            stale = true;
            adaptingWhileStale = 0;
        }
    }
    wasAdapting = adapting;

    limitEstimate();

    double const applied = [&] {
        if (target == inUse) {
            gain = stale ? std::max(0.0, gain - staleFadeStep) : std::min(1.0, gain + fadeInStep);
            return gain;
        }
        gain = std::max(0.0, gain - switchFadeStep);
        // changeMains() puts gain back to 1 for the empty model while hum still holds the old
        // estimate, so the faded value is saved first.
        double const faded = gain;
        if (gain <= 0.0 || model.power <= 0.0) changeMains(target);
        return faded;
    }();

    if (detectOn) {
        // An interrupted window is thrown away, so each verdict rests on 100 ms of unbroken quiet
        // input.
        if (inputQuiet)
            listener.listen(x);
        else
            listener.interrupt();
    }

    if (publishCountdown == 0) {
        publish();
        publishCountdown = publishInterval;
    }
    --publishCountdown;

    return static_cast<float>(x - applied * hum);
}

void HumFilter::process(ProcessContext& context) noexcept {
    if (context.input.channelCount == 0 || context.output.channelCount == 0) return;
    int const chosen = mainsOf(params.mains.get());
    bool const detect = params.detect.get() >= 0.5f;
    if (chosen != chosenMains || detect != detectOn) {
        chosenMains = chosen;
        detectOn = detect;
        listener.reset();
    }
    float const* in = context.input.channel(0);
    float* out = context.output.channel(0);
    for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
        // Chosen anew for each sample, because the listener's belief can change inside a block; a
        // belief outranks the chosen mains while detection is on.
        int const target = detectOn && listener.believed != 0 ? listener.believed : chosenMains;
        out[i] = processSample(finiteOrZero(in[i]), target);
    }
}

void HumFilter::read(std::span<float> out) const {
    if (out.size() < 2) return;
    out[0] = heard.load(std::memory_order_relaxed);
    out[1] = humRemovedDb.load(std::memory_order_relaxed);
}

double HumFilter::trackedMainsHz() const noexcept {
    return model.omega * rate / twoPi;
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::HumFilter)
