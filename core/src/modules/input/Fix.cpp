/*
 * Adds back treble around 3750 Hz to a mono signal, by a set amount or by one worked out from the
 * playing. process band-passes the input, scales the result by a gliding boost and by a gate that
 * closes near the learned hiss level, and adds it to the dry sample. In automatic mode the input
 * also feeds a low and a treble band, whose energies gather in a histogram by loudness; every
 * tenth frame their balance sets autoTarget, which tick approaches in small steps. prepare sets
 * lengths and filters, so it must come before process.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "kv/dsp/Decibels.h"
#include "kv/module/BuiltInModules.h"
#include "kv/modules/FiniteInput.h"
#include "kv/modules/input/InputFix.h"

namespace kv::modules {
namespace {

using std::numbers::pi;
constexpr float maxLiftDb = 24.0f;
// A guitar straight into a proper instrument input measures this treble balance.
constexpr double expectedBalanceDb = -13.0;
// Two thresholds stop the automatic lift flickering: it starts at a loss of 5 dB (a balance of
// -18) and stays until the loss falls below 3.5 dB (above -16.5).
constexpr double engageLossDb = 5.0;
constexpr double holdLossDb = 3.5;
constexpr double secondsBeforeTrusting = 2.0;

// The band energies a lift multiplies, averaged over a guitar's spectrum: the treble
// band's energy grows as (t2 G² + t0) / tSum, the low band's as (l2 G² + l0) / lSum.
constexpr double t2 = 0.29988662131519284;
constexpr double t0 = 0.1699271604938271;
// The sum of t2 and t0, as lSum is of l2 and l0, so a lift of 0 dB gives a growth of exactly 1 in
// either band.
constexpr double tSum = 0.46981378180901995;
constexpr double l2 = 0.0009853619954648528;
constexpr double l0 = 0.9961411109342055;
constexpr double lSum = 0.9971264729296704;
// The largest lift (24 dB) changes the balance by this much.
constexpr double largestChangeDb = 21.10061;

// At least one sample, because the results are used as divisors and as countdown starts.
std::uint64_t lengthFor(double seconds, double rate) noexcept {
    return static_cast<std::uint64_t>(std::max<long long>(1, std::llround(seconds * rate)));
}

// The band-pass is added to the dry signal, so a total gain G needs G - 1 of it: 24 dB is a gain
// of 15.85 and a boost of 14.85. An exact zero at no lift matters, as process compares against it.
double boostFor(float liftDb) noexcept {
    return liftDb > 0.0f ? dsp::dbToGain(static_cast<double>(liftDb)) - 1.0 : 0.0;
}

}  // namespace

std::array<std::string_view, 4> const InputFix::tags{"input", "treble", "impedance", "laptop"};
std::array<ReadingSpec, 1> const InputFix::readingSpecs{{
    {.id = "amount",
     .name = "Treble Restored",
     .kind = ReadingKind::level,
     .unit = ParamUnit::decibels,
     .min = 0,
     .max = 24,
     .count = 1},
}};

ModuleInfo const InputFix::info{
    .id = "core.input.fix",
    .name = "Input Fix",
    .category = "input",
    .tags = tags,
    .description = "Gives back the treble a laptop's mic or line jack takes from a guitar.",
    .inputChannels = 1,
    .outputChannels = 1,
    .face = "faces/input-fix.gear.json",
    .readingSpecs = readingSpecs,
};

// Chains two high-pass and two low-pass biquads into a band that is 3 dB down at lowHz and highHz.
// The edges are held under 0.45 of the rate so they stay below Nyquist at low sample rates.
void InputFix::Band::design(double rate, double lowHz, double highHz) noexcept {
    // The two Q divisors of a fourth-order Butterworth pair: 1/(2Q).
    constexpr double divisors[] = {1.082392200292394, 2.613125929752754};
    for (int i = 0; i < 2; ++i) {
        double const w = 2.0 * pi * std::min(lowHz, 0.45 * rate) / rate;
        double const alpha = std::sin(w) / divisors[i];
        double const cw = std::cos(w);
        double const a0 = 1.0 + alpha;
        sections[i] = {.b0 = (1.0 + cw) / 2.0 / a0,
                       .b1 = -(1.0 + cw) / a0,
                       .b2 = (1.0 + cw) / 2.0 / a0,
                       .a1 = -2.0 * cw / a0,
                       .a2 = (1.0 - alpha) / a0};
    }
    for (int i = 0; i < 2; ++i) {
        double const w = 2.0 * pi * std::min(highHz, 0.45 * rate) / rate;
        double const alpha = std::sin(w) / divisors[i];
        double const cw = std::cos(w);
        double const a0 = 1.0 + alpha;
        sections[2 + i] = {.b0 = (1.0 - cw) / 2.0 / a0,
                           .b1 = (1.0 - cw) / a0,
                           .b2 = (1.0 - cw) / 2.0 / a0,
                           .a1 = -2.0 * cw / a0,
                           .a2 = (1.0 - alpha) / a0};
    }
}

void InputFix::prepare(ProcessSpec const& spec) {
    double const rate = spec.sampleRate > 0.0 && std::isfinite(spec.sampleRate) ? spec.sampleRate : 48000.0;
    // At 48000 Hz a tick is 48 samples, a measuring frame 960 and a hiss frame 2400.
    tickLength = lengthFor(0.001, rate);
    measureLength = lengthFor(0.02, rate);
    hissLength = lengthFor(0.05, rate);
    measureSeconds = static_cast<double>(measureLength) / rate;
    double const tickSeconds = static_cast<double>(tickLength) / rate;
    // A manual change moves at 48 dB per second, so the full 24 dB takes half a second; the
    // automatic one moves at 6 and takes four.
    manualChangePerTick = static_cast<float>(tickSeconds * 48.0);
    autoChangePerTick = static_cast<float>(tickSeconds * 6.0);
    peakDecay = static_cast<float>(std::exp(-1.0 / (0.02 * rate)));
    // The gate opens with a 1 ms time constant to let a pick attack through and closes with 60 ms
    // so that decaying notes are not chopped.
    gateOpen = static_cast<float>(1.0 - std::exp(-1.0 / (0.001 * rate)));
    gateClose = static_cast<float>(1.0 - std::exp(-1.0 / (0.06 * rate)));

    // Band-pass at 3750 Hz with a Q of 1.4. The tangent pre-warps the centre for the bilinear
    // transform, and dividing m by d gives unity gain there, which lets boost set the peak lift
    // directly.
    double const k = std::tan(pi * std::min(0.45 * rate, 3750.0) / rate);
    double const m = k / 1.4;
    double const d = k * k + m + 1.0;
    correction = {
        .b0 = m / d, .b1 = 0.0, .b2 = -m / d, .a1 = 2.0 * (k * k - 1.0) / d, .a2 = (k * k - m + 1.0) / d};

    lowBand.design(rate, 82.4, 329.6);
    trebleBand.design(rate, 2650.0, 5300.0);
    reset();
}

// A floor of zero means the hiss is not known yet, and process then aims for an open gate.
void InputFix::clearHissGuard() noexcept {
    hissRing.fill(0.0);
    hissFilled = hissWrite = 0;
    hissSum = 0.0;
    hissCount = 0;
    hissFloor = 0.0;
    gateOffset = gateScale = 0.0f;
    peak = 0.0f;
    gate = 1.0f;
}

void InputFix::clearMeasurement() noexcept {
    lowBand.clear();
    trebleBand.clear();
    histogram.fill({});
    frameInput = frameLow = frameTreble = 0.0;
    framePeak = 0.0f;
    frameCount = 0;
    framesUntilUpdate = 10;
    balanceDb = static_cast<float>(expectedBalanceDb);
    playedSeconds = 0.0;
    autoTarget = 0.0f;
    engaged = false;
    shownBalance.store(balanceDb, std::memory_order_relaxed);
    shownSeconds.store(0.0, std::memory_order_relaxed);
}

// Jumps straight to the manual amount without a ramp. In automatic mode the lift starts at zero
// and waits for a measurement.
void InputFix::reset() noexcept {
    correction.clear();
    clearHissGuard();
    clearMeasurement();
    bool const automatic = params.automatic.get() >= 0.5f;
    autoWasOn = automatic;
    float const amount = params.amount.get();
    liftDb = automatic || amount < 0.0f ? 0.0f : std::min(amount, maxLiftDb);
    boost = boostEnd = boostFor(liftDb);
    boostStep = 0.0;
    tickCountdown = 0;
    active = false;
    shownLift.store(liftDb, std::memory_order_relaxed);
}

// Moves the lift one step towards its target and sets up a straight ramp of the boost over the
// next tickLength samples. At 48000 Hz the first manual step is 0.048 dB, a boost of 0.0055 spread
// over 48 samples.
void InputFix::tick(bool automatic, float amount) noexcept {
    float const target = automatic ? autoTarget : std::clamp(amount, 0.0f, maxLiftDb);
    float const most = automatic ? autoChangePerTick : manualChangePerTick;
    liftDb += std::clamp(target - liftDb, -most, most);
    // Starts from the exact end of the last ramp, so rounding from the per-sample additions does
    // not pile up and a boost faded to zero is exactly zero.
    boost = boostEnd;
    boostEnd = boostFor(liftDb);
    boostStep = (boostEnd - boost) / static_cast<double>(tickLength);
    correction.settle();
    lowBand.settle();
    trebleBand.settle();
    shownLift.store(liftDb, std::memory_order_relaxed);
}

// Closes one 50 ms frame of band energy and updates the hiss floor. The floor can rise only
// through a full ring of steady frames, but drops at once to a quieter frame.
void InputFix::endHissFrame() noexcept {
    double const m = hissSum / static_cast<double>(hissLength);
    hissSum = 0.0;
    hissCount = 0;
    if (m < 1e-14) {
        // Digital silence in the band says nothing about the hiss: start counting again.
        hissFilled = 0;
        // The learned floor stays in use. hissWrite needs no reset: by the time hissFilled is full
        // again, the whole ring has been overwritten.
        return;
    }
    hissRing[hissWrite] = m;
    hissWrite = (hissWrite + 1) % hissFrames;
    hissFilled = std::min(hissFilled + 1, hissFrames);
    double candidate = hissFloor;
    if (hissFilled == hissFrames) {
        auto const [lo, hi] = std::minmax_element(hissRing.begin(), hissRing.end());
        // Hiss is steady and playing is not: the ring counts as hiss when its loudest frame is
        // within a factor of 1.41, about 1.5 dB, of its quietest.
        if (*hi <= 1.41 * *lo) {
            double sum = 0.0;
            for (double v : hissRing) sum += v;
            candidate = sum / static_cast<double>(hissFrames);
        }
    }
    double const floor = candidate > 0.0 ? std::min(m, candidate) : candidate;
    if (floor != hissFloor) {
        hissFloor = floor;
        // The gate starts to open when the squared peak reaches 8 times the floor and is fully
        // open at 32 times, since (32 - 8) / 24 = 1. The floor cannot be zero here: a zero
        // candidate equals the old floor and skips this block.
        gateOffset = static_cast<float>(8.0 * floor);
        gateScale = static_cast<float>(1.0 / (24.0 * floor));
    }
}

void InputFix::endMeasureFrame() noexcept {
    double const length = static_cast<double>(measureLength);
    double const s = frameInput / length;
    // Leaves out frames below -100 dB, which tell nothing, and frames peaking near full scale,
    // where clipping would add treble of its own.
    if (s >= 1e-10 && framePeak < 0.985f) {
        // Bins are 2 dB wide from -100 dB up, so a mean power of -40 dB lands in bin 30.
        double const binAt = std::floor((10.0 * std::log10(s) + 100.0) / 2.0);
        auto const bin = static_cast<std::size_t>(std::clamp(binAt, 0.0, static_cast<double>(bins - 1)));
        histogram[bin].low += frameLow / length;
        histogram[bin].treble += frameTreble / length;
        ++histogram[bin].frames;
    }
    frameInput = frameLow = frameTreble = 0.0;
    framePeak = 0.0f;
    frameCount = 0;
    if (--framesUntilUpdate == 0) {
        framesUntilUpdate = 10;
        updateMeasurement();
    }
}

// Compares treble with low energy in the loud bins, after taking off the background measured in
// the quiet ones. The histogram keeps growing until clearMeasurement, so the result settles as
// more is played.
void InputFix::updateMeasurement() noexcept {
    std::size_t lowest = bins;
    std::size_t highest = 0;
    for (std::size_t i = 0; i < bins; ++i)
        if (histogram[i].frames > 0) {
            lowest = std::min(lowest, i);
            highest = i;
        }
    // Without a quiet reference at least 12 dB under the playing there is no telling
    // the hiss from the strings.
    if (lowest == bins || highest < lowest + 6) return;
    double n = 0.0;
    double low = 0.0;
    double treble = 0.0;
    // Uses the loudest 15 bins (30 dB), but starts at least 4 bins above the quietest: with lowest
    // 10 and highest 30 it starts at 16. The condition keeps the unsigned subtraction from
    // wrapping.
    std::size_t const from = std::max(highest >= 14 ? highest - 14 : 0, lowest + 4);
    for (std::size_t i = from; i <= highest; ++i) {
        n += histogram[i].frames;
        low += histogram[i].low;
        treble += histogram[i].treble;
    }
    Bin const& quiet = histogram[lowest];
    Bin const& next = histogram[lowest + 1];
    double const quietFrames = static_cast<double>(quiet.frames) + static_cast<double>(next.frames);
    // Takes off the quiet bins' average energy per frame, times the n loud frames. With n = 100,
    // low = 5 and 20 quiet frames totalling 0.2, that is 5 - 1 = 4. At least a tenth is kept, so
    // the logarithm below does not see a negative value.
    low = std::max(low - n * (quiet.low + next.low) / quietFrames, 0.1 * low);
    treble = std::max(treble - n * (quiet.treble + next.treble) / quietFrames, 0.1 * treble);
    if (n == 0.0 || !(low > 0.0)) return;
    playedSeconds = n * measureSeconds;
    balanceDb =
        treble > 0.0 ? static_cast<float>(std::clamp(10.0 * std::log10(treble / low), -80.0, 40.0)) : -80.0f;
    shownBalance.store(balanceDb, std::memory_order_relaxed);
    shownSeconds.store(playedSeconds, std::memory_order_relaxed);
    // The readings above are already published; the lift waits for two seconds of usable playing,
    // 100 frames of 20 ms.
    if (playedSeconds < secondsBeforeTrusting) return;
    double const loss = expectedBalanceDb - balanceDb;
    engaged = loss >= engageLossDb || (engaged && loss >= holdLossDb);
    autoTarget = engaged && loss > 0.0 ? static_cast<float>(amountForLoss(loss)) : 0.0f;
}

void InputFix::process(ProcessContext& context) noexcept {
    if (context.input.channelCount == 0 || context.output.channelCount == 0) return;
    bool const automatic = params.automatic.get() >= 0.5f;
    float const amount = params.amount.get();
    float const* in = context.input.channel(0);
    float* out = context.output.channel(0);
    std::uint64_t const frames = context.output.frameCount;

    // Plain copying starts only once the lift and both ends of its ramp are zero; leaving earlier
    // would cut a fade short with a click.
    if (!automatic && !(std::clamp(amount, 0.0f, maxLiftDb) > 0.0f) && liftDb <= 0.0f && boost == 0.0 &&
        boostEnd == 0.0) {
        // Done once on the way out, so a later return does not start from stale filter and gate
        // states.
        if (active) {
            clearHissGuard();
            correction.clear();
            active = false;
        }
        autoWasOn = false;
        std::copy_n(in, frames, out);
        return;
    }
    active = true;
    // The bands did not run in manual mode, so the unfinished frame is dropped. The histogram and
    // the last autoTarget are kept and used again.
    if (automatic && !autoWasOn) {
        lowBand.clear();
        trebleBand.clear();
        frameInput = frameLow = frameTreble = 0.0;
        framePeak = 0.0f;
        frameCount = 0;
    }
    autoWasOn = automatic;

    for (std::uint64_t i = 0; i < frames; ++i) {
        float const x = finiteOrZero(in[i]);
        if (tickCountdown == 0) {
            tick(automatic, amount);
            tickCountdown = tickLength;
        }
        --tickCountdown;

        double const h = correction.process(x);
        hissSum += h * h;
        if (++hissCount >= hissLength) endHissFrame();

        // Follows the band's level with an instant rise and a 20 ms decay; the gate compares the
        // square of this with the hiss floor.
        peak = std::max(peak * peakDecay, static_cast<float>(std::abs(h)));
        if (peak < 1e-12f) peak = 0.0f;
        float const aim =
            hissFloor > 0.0 ? std::clamp((peak * peak - gateOffset) * gateScale, 0.0f, 1.0f) : 1.0f;
        gate += (aim - gate) * (aim > gate ? gateOpen : gateClose);
        if (gate < 1e-12f) gate = 0.0f;

        float y = x;
        // boostStep is tested too, or a ramp starting from a boost of zero would not get going.
        if (boost != 0.0 || boostStep != 0.0) {
            double const e = h * gate * boost;
            if (std::abs(e) > 1e-20) y = static_cast<float>(x + e);
            boost += boostStep;
        }
        out[i] = y;

        // Measures the dry input, so the lift does not change the balance it is derived from.
        if (automatic) {
            frameInput += double(x) * x;
            double const lowOut = lowBand.process(x);
            double const trebleOut = trebleBand.process(x);
            frameLow += lowOut * lowOut;
            frameTreble += trebleOut * trebleOut;
            framePeak = std::max(framePeak, std::abs(x));
            if (++frameCount >= measureLength) endMeasureFrame();
        }
    }
}

void InputFix::read(std::span<float> out) const {
    if (!out.empty()) out[0] = shownLift.load(std::memory_order_relaxed);
}

// Magnitude of the analogue form of the lift, with 1.96 being the Q of 1.4 squared. At 3750 Hz v
// is zero and the result is amountDb itself; far below, it tends to 0 dB.
double InputFix::responseDb(double amountDb, double hz) noexcept {
    double const g2 = std::pow(10.0, amountDb / 10.0);
    double const omega = hz / 3750.0;
    double const e = omega * omega / 1.96;
    double const v = 1.0 - omega * omega;
    return 10.0 * std::log10((g2 * e + v * v) / (e + v * v));
}

// Predicts how far a lift raises the treble-to-low balance. The low band grows slightly too, so 24
// dB of lift gains just 21.1 dB of balance.
double InputFix::balanceChangeFor(double amountDb) noexcept {
    double const lift = std::clamp(amountDb, 0.0, static_cast<double>(maxLiftDb));
    double const g2 = std::pow(10.0, lift / 10.0);
    double const trebleGrowth = (t2 * g2 + t0) / tSum;
    double const lowGrowth = (l2 * g2 + l0) / lSum;
    return 10.0 * std::log10(trebleGrowth / lowGrowth);
}

// Solves the growth relation for G squared, then rounds to half a decibel. A loss of 10 dB gives r
// = 10, q = 0.295 and g2 = 15.3, which is 11.84 dB and becomes 12.
double InputFix::amountForLoss(double lossDb) noexcept {
    if (!(lossDb > 0.0)) return 0.0;
    if (lossDb >= largestChangeDb) return maxLiftDb;
    double const r = std::pow(10.0, lossDb / 10.0);
    double const q = t2 - l2 * tSum * r;
    if (q <= 0.0) return maxLiftDb;
    double const g2 = (l0 * tSum * r - t0) / q;
    if (g2 <= 1.0) return 0.0;
    double const lift = std::round(2.0 * 10.0 * std::log10(g2)) / 2.0;
    return std::clamp(lift, 0.0, static_cast<double>(maxLiftDb));
}

// Applies the engaging threshold without the memory that updateMeasurement has: a balance of -17
// is a loss of 4 and gives 0, while -23 gives 12 dB.
double InputFix::amountForBalance(double balanceDb) noexcept {
    double const loss = expectedBalanceDb - balanceDb;
    return loss < engageLossDb ? 0.0 : amountForLoss(loss);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::InputFix)
