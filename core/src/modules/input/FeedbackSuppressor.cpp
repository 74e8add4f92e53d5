/*
 * Listens to a mono input for howling and cuts it with up to three narrow notches. process hands
 * each sample to feed, which lowers the rate if needed and fills a ring; once per hop analyse
 * turns the ring into a decibel spectrum, stores a row of history and lets updateNotches and
 * findHowls change the slot states. The same sample then runs through the slots, whose states and
 * gains both halves share. prepare must come first, since it sizes the buffers and picks the bin
 * range the detection relies on.
 */
#include "kv/modules/input/FeedbackSuppressor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kv/module/BuiltInModules.h"
#include "kv/modules/FiniteInput.h"
#include "kv/modules/input/HowlStretches.h"

namespace kv::modules {
namespace {

using std::numbers::pi;
// A cut of 0.5 dB: slots cutting less are not counted as caught howls.
constexpr float countedGain = 0.02837205f;

/// Clears a pair of filter states that went tiny, huge or NaN.
template <typename T>
void settle(T& s1, T& s2) noexcept {
    T const sum = std::abs(s1) + std::abs(s2);
    // The test is negated so that NaN, which fails both comparisons, is cleared too.
    if (!(sum >= T(1e-30) && sum < T(1e30))) s1 = s2 = T(0);
}

}  // namespace

std::array<std::string_view, 3> const FeedbackSuppressor::tags{"feedback", "howl", "notch"};
std::array<ReadingSpec, 1> const FeedbackSuppressor::readingSpecs{{
    {.id = "notches", .name = "Howls Caught", .kind = ReadingKind::level, .min = 0, .max = 3, .count = 1},
}};

ModuleInfo const FeedbackSuppressor::info{
    .id = "core.input.feedback",
    .name = "Feedback Killer",
    .category = "input",
    .tags = tags,
    .description = "Catches a howl as it grows and notches it out.",
    .inputChannels = 1,
    .outputChannels = 1,
    .face = "faces/feedback-killer.gear.json",
    .readingSpecs = readingSpecs,
};

void FeedbackSuppressor::prepare(ProcessSpec const& spec) {
    rate = spec.sampleRate > 0.0 && std::isfinite(spec.sampleRate) ? spec.sampleRate : 48000.0;
    // One-pole coefficient with a 20 ms time constant; runSlot uses it to glide a notch's gain, so
    // cuts come and go without a step.
    smoothing = static_cast<float>(std::exp(-1.0 / (0.02 * rate)));
    // The spectrum needs no more than about 40 kHz: 44100 and 48000 give 1, 96000 gives 2 and so
    // an analysis rate of 48000.
    factor = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rate / 40000.0));
    double const analysisRate = rate / static_cast<double>(factor);

    antiAlias = {};
    if (factor > 1) {
        double const fc = std::min(0.25 * analysisRate, 11000.0);
        double const w = 2.0 * pi * fc / rate;
        // These are 2Q for the two biquads of a fourth-order Butterworth low-pass, Q about 0.541
        // and 1.307. It takes out what would fold back when feed drops samples.
        double const divisors[] = {1.082392, 2.613126};
        for (int i = 0; i < 2; ++i) {
            double const alpha = std::sin(w) / divisors[i];
            double const a0 = 1.0 + alpha;
            double const cw = std::cos(w);
            antiAlias[i] = {.b0 = static_cast<float>((1.0 - cw) / 2.0 / a0),
                            .b1 = static_cast<float>((1.0 - cw) / a0),
                            .b2 = static_cast<float>((1.0 - cw) / 2.0 / a0),
                            .a1 = static_cast<float>(-2.0 * cw / a0),
                            .a2 = static_cast<float>((1.0 - alpha) / a0)};
        }
    }

    // Picks the power of two nearest 42.7 ms: at 48000 Hz, 2049.6 samples round to 2^11 = 2048,
    // giving a hop of 512 samples (10.7 ms) and bins 23.4 Hz wide.
    double const exponent = std::clamp(std::round(std::log2(0.0427 * analysisRate)), 8.0, 16.0);
    fft.prepare(std::uint64_t{1} << static_cast<int>(exponent));
    frameLength = fft.size();
    hop = frameLength / 4;
    hopSeconds = static_cast<double>(hop) / analysisRate;
    binWidth = analysisRate / static_cast<double>(frameLength);

    ring.assign(frameLength, 0.0f);
    frame.assign(frameLength, 0.0f);
    re.assign(frameLength / 2 + 1, 0.0f);
    im.assign(frameLength / 2 + 1, 0.0f);
    spectrum.assign(frameLength / 2 + 1, input::silentDb);
    // A Hann window sums to half its length and a real sine puts half its amplitude in its bin, so
    // the factor 4/length makes a full-scale sine read 0 dB with an unscaled transform.
    window.resize(frameLength);
    for (std::uint64_t i = 0; i < frameLength; ++i)
        window[i] =
            static_cast<float>((0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(i) / frameLength)) * 4.0 /
                               static_cast<double>(frameLength));

    // Keeping at least 6 bins from either end lets the detection read up to five bins either side
    // of a peak, even one shifted by a bin. At 48000 Hz the range is bins 6 to 341.
    lowestBin = std::max<std::uint64_t>(6, static_cast<std::uint64_t>(std::ceil(120.0 / binWidth)));
    highestBin = std::max(
        lowestBin, std::min(frameLength / 2 - 6,
                            static_cast<std::uint64_t>(std::min(0.4 * analysisRate, 8000.0) / binWidth)));

    // Turns a time into a number of history rows. The extra one is there because n rows span n - 1
    // hops: 0.045 s is 4 hops at 48000 Hz, so 5 rows.
    auto spanCount = [&](double seconds) {
        long const analyses = std::max(1L, std::lround(seconds / hopSeconds));
        return std::max<std::uint64_t>(5, static_cast<std::uint64_t>(analyses) + 1);
    };
    for (std::size_t k = 0; k < input::stretches.size(); ++k)
        frameCounts[k] = spanCount(input::stretches[k].seconds);
    frameCounts[5] = spanCount(0.045);
    frameCounts[6] = spanCount(0.12);
    frameCounts[7] = static_cast<std::uint64_t>(std::max(1L, std::lround(0.06 / hopSeconds)));
    frameCounts[8] = static_cast<std::uint64_t>(std::max(1L, std::lround(10.0 / hopSeconds)));
    // The largest level change between neighbouring rows that still counts as smooth, 1200 dB per
    // second: 12.8 dB for a 10.7 ms hop.
    stepLimit = static_cast<float>(hopSeconds * 1200.0);
    // The history must hold the longest span growth reads, or past would wrap round to newer rows.
    rows = std::max(frameCounts[4], frameCounts[6]) + 1;

    std::uint64_t const width = highestBin - lowestBin + 1;
    history.assign(width * rows, input::silentDb);
    peakList.assign(width, 0);
    previousStreak.assign(width, 0);
    nextStreak.assign(width, 0);
    reset();
}

// Forgets held notches as well as signal history. filledRows back at zero keeps findHowls from
// judging growth against the silent filler rows.
void FeedbackSuppressor::reset() noexcept {
    for (AntiAlias& f : antiAlias) f.s1 = f.s2 = 0.0f;
    decimationCount = 0;
    std::fill(ring.begin(), ring.end(), 0.0f);
    writePosition = 0;
    sinceAnalysis = 0;
    std::fill(spectrum.begin(), spectrum.end(), input::silentDb);
    std::fill(history.begin(), history.end(), input::silentDb);
    currentRow = filledRows = 0;
    std::fill(previousStreak.begin(), previousStreak.end(), std::uint8_t{0});
    std::fill(nextStreak.begin(), nextStreak.end(), std::uint8_t{0});
    slots.fill(Notch{});
    filtering = false;
    activeCount.store(0.0f, std::memory_order_relaxed);
}

// Gain for one of the two equal sections in a slot, so each takes half the decibels: 12 dB gives 1
// - 10^-0.3 = 0.499, and 0.501 squared is -12 dB. The depth parameter caps what a slot asks for.
float FeedbackSuppressor::cutFor(float depthDb) const noexcept {
    float const m = std::min(depth, depthDb);
    return m > 0.0f ? 1.0f - std::pow(10.0f, -m / 40.0f) : 0.0f;
}

// Runs one sample through a slot and returns whether it was filtered. Both sections take their
// band-pass output, scaled to unity at the centre by k, and subtract it in proportion to gain.
bool FeedbackSuppressor::runSlot(Notch& slot, double& x) noexcept {
    if (slot.state != SlotState::cutting && slot.state != SlotState::releasing) return false;
    slot.gain = static_cast<float>(slot.target + (double(slot.gain) - slot.target) * smoothing);
    // The glide only approaches zero, so a release ends at this small gain. A slot given up for
    // another howl becomes free; otherwise it is watched in case its howl returns.
    if (slot.state == SlotState::releasing && slot.gain < 0.0001f) {
        slot.gain = 0.0f;
        slot.watchedFrames = 0;
        slot.state = slot.replace ? SlotState::free : SlotState::watching;
        return false;
    }
    for (Section* s : {&slot.a, &slot.b}) {
        double const t = x - s->ic2;
        double const band = s->a1 * s->ic1 + s->a2 * t;
        double const low = s->ic2 + s->a2 * s->ic1 + s->a3 * t;
        s->ic1 = 2.0 * band - s->ic1;
        s->ic2 = 2.0 * low - s->ic2;
        settle(s->ic1, s->ic2);
        x = x - slot.gain * s->k * band;
    }
    return true;
}

void FeedbackSuppressor::process(ProcessContext& context) noexcept {
    if (context.input.channelCount == 0 || context.output.channelCount == 0 || frameLength == 0) return;
    depth = params.depth.get();
    release = params.release.get();
    // Picks up a changed depth parameter once per block; the gains then glide to the new targets.
    for (Notch& slot : slots) retarget(slot);
    float const* in = context.input.channel(0);
    float* out = context.output.channel(0);
    for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
        float const x = finiteOrZero(in[i]);
        // The detector hears the input before the notches. Feeding first also lets a slot engaged
        // by this sample's analysis start on the same sample.
        feed(x);
        if (filtering) {
            double y = x;
            bool touched = false;
            // runSlot stands left of the || so that later slots still run after one has reported
            // true.
            for (Notch& slot : slots) touched = runSlot(slot, y) || touched;
            if (!touched) filtering = false;
            out[i] = static_cast<float>(y);
        } else {
            out[i] = x;
        }
    }
    publish();
}

void FeedbackSuppressor::feed(float x) noexcept {
    if (factor >= 2) {
        for (AntiAlias& f : antiAlias) {
            float const y = f.b0 * x + f.s1;
            f.s1 = f.b1 * x - f.a1 * y + f.s2;
            f.s2 = f.b2 * x - f.a2 * y;
            x = y;
        }
        // Keeps the last of each group of factor samples, after the low-pass has seen the whole
        // group.
        if (++decimationCount < factor) return;
        decimationCount = 0;
    }
    ring[writePosition] = x;
    // The position is advanced before analyse runs, so it points at the oldest sample and the
    // frame is read oldest to newest.
    writePosition = (writePosition + 1) % frameLength;
    if (++sinceAnalysis >= hop) {
        sinceAnalysis = 0;
        analyse();
    }
}

void FeedbackSuppressor::analyse() noexcept {
    // Once per hop is enough to stop filter states lingering at tiny values or staying NaN,
    // without a test per sample.
    for (AntiAlias& f : antiAlias) settle(f.s1, f.s2);
    for (std::uint64_t i = 0; i < frameLength; ++i)
        frame[i] = ring[(writePosition + i) % frameLength] * window[i];
    fft.forward(frame, re, im);
    // Power is floored at -200 dB. std::max keeps its first argument when the second is NaN, so a
    // broken bin reads as silence, and min turns infinity into 400.
    for (std::uint64_t k = 0; k < spectrum.size(); ++k)
        spectrum[k] = std::min(400.0f, 10.0f * std::log10(std::max(1e-20f, re[k] * re[k] + im[k] * im[k])));
    currentRow = (currentRow + 1) % rows;
    std::uint64_t const width = highestBin - lowestBin + 1;
    float* row = history.data() + currentRow * width;
    // Storing the loudest of three neighbouring bins keeps a tone's level continuous when it
    // drifts by a bin.
    for (std::uint64_t k = lowestBin; k <= highestBin; ++k)
        row[k - lowestBin] = std::max({spectrum[k - 1], spectrum[k], spectrum[k + 1]});
    filledRows = std::min(rows, filledRows + 1);
    // The new row must be in place first, as both calls read it as the present level. Slots go
    // first so that findHowls skips peaks whose notch is still working.
    updateNotches();
    findHowls();
}

void FeedbackSuppressor::publish() noexcept {
    int count = 0;
    for (Notch const& slot : slots)
        if ((slot.state == SlotState::cutting || slot.state == SlotState::releasing) &&
            slot.gain >= countedGain)
            ++count;
    activeCount.store(static_cast<float>(count), std::memory_order_relaxed);
}

void FeedbackSuppressor::read(std::span<float> out) const {
    if (!out.empty()) out[0] = activeCount.load(std::memory_order_relaxed);
}

float FeedbackSuppressor::notchHz(std::size_t i) const noexcept {
    if (i > 2) return 0.0f;
    Notch const& slot = slots[i];
    return slot.state == SlotState::cutting || slot.state == SlotState::releasing ? slot.hz : 0.0f;
}

float FeedbackSuppressor::notchDepthDb(std::size_t i) const noexcept {
    if (i > 2 || !(slots[i].gain > 0.0f)) return 0.0f;
    // Inverse of cutFor over both sections: a gain of 0.499 reads about 12 dB. The floor keeps the
    // logarithm finite at a gain of 1.
    return -40.0f * std::log10(std::max(1e-6f, 1.0f - slots[i].gain));
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::FeedbackSuppressor)
