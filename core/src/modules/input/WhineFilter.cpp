/*
 * Finds steady whines during rests and removes them with narrow notches. process() cuts the input
 * into chunks; eight chunks make a hop, and endHop() starts a spectrum frame when the last two
 * hops were quiet and even. work() spreads that frame's transform, gathering and peak picking over
 * the following samples, and after eight frames judge() matches the peaks to known tones. Tones
 * seen often enough get a Slot, whose notch cut() fades in and out. The analysis reads the raw
 * input, not the output. prepare() sizes the buffers and must run first.
 */
#include "kv/modules/input/WhineFilter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "kv/module/BuiltInModules.h"

namespace kv::modules {
namespace {

using std::numbers::pi;
constexpr float floatInfinity = std::numeric_limits<float>::infinity();
// Below this chunk mean square the input is digital silence.
constexpr float silentChunk = 1e-13f;
// Rests are analysed only when the quietest chunk lies 40 dB under full scale.
constexpr float quietEnough = 1e-4f;
// Adding the powers of eight frames evens out the random scatter of noise, so a steady tone stands
// out more clearly.
constexpr std::uint64_t framesPerPick = 8;
constexpr long long pickCost = 1024;

}  // namespace

std::array<std::string_view, 4> const WhineFilter::tags{"whine", "noise", "notch", "buzz"};
std::array<ReadingSpec, 1> const WhineFilter::readingSpecs{{
    {.id = "notches", .name = "Whines Cut", .kind = ReadingKind::level, .min = 0, .max = 24, .count = 1},
}};

ModuleInfo const WhineFilter::info{
    .id = "core.input.whine",
    .name = "Whine Filter",
    .category = "input",
    .tags = tags,
    .description = "Finds steady whines from chargers and USB noise in the rests and notches them out.",
    .inputChannels = 1,
    .outputChannels = 1,
    .face = "faces/whine-filter.gear.json",
    .readingSpecs = readingSpecs,
};

void WhineFilter::prepare(ProcessSpec const& spec) {
    rate = spec.sampleRate > 0.0 && std::isfinite(spec.sampleRate) ? spec.sampleRate : 48000.0;
    // Frames last at least 0.25 s, rounded up to a power of two for the transform. At 48 kHz,
    // 12000 becomes 16384, with bins about 2.93 Hz wide, hops of 8192 and chunks of 1024 samples.
    std::uint64_t const wanted = static_cast<std::uint64_t>(std::ceil(0.25 * rate));
    frameSize = 1024;
    while (frameSize < wanted) frameSize *= 2;
    hopSize = frameSize / 2;
    chunkSize = frameSize / 16;
    binWidth = rate / static_cast<double>(frameSize);
    std::uint64_t bits = 0;
    while ((std::uint64_t{1} << bits) < frameSize) ++bits;

    ring.assign(frameSize, 0.0f);
    window.resize(frameSize);
    for (std::uint64_t i = 0; i < frameSize; ++i)
        window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(i) / frameSize));
    // One entry per hop for about 10 s; infinity marks a hop without a usable level, so the
    // minimum passes over it.
    history.assign(static_cast<std::size_t>(std::ceil(10.0 * rate / static_cast<double>(hopSize))),
                   floatInfinity);

    re.assign(frameSize, 0.0f);
    im.assign(frameSize, 0.0f);
    cosines.resize(frameSize / 2);
    sines.resize(frameSize / 2);
    for (std::uint64_t k = 0; k < frameSize / 2; ++k) {
        cosines[k] = static_cast<float>(std::cos(2.0 * pi * static_cast<double>(k) / frameSize));
        sines[k] = static_cast<float>(std::sin(2.0 * pi * static_cast<double>(k) / frameSize));
    }

    auto const lo = static_cast<std::uint64_t>(500.0 / binWidth);
    std::uint64_t const hi =
        std::min(frameSize / 2 - 5, static_cast<std::uint64_t>(std::min(0.46 * rate, 20000.0) / binWidth));
    std::uint64_t const first = lo < 5 ? 5 : std::min(hi - 1, lo);
    std::uint64_t const entries = hi - first + 8;
    // The table carries four extra bins on each side, because pickBlock() looks four entries to
    // the left and right of a peak. That is also why first is at least 5.
    firstTableBin = first - 4;
    order.resize(entries);
    for (std::uint64_t i = 0; i < entries; ++i) {
        std::uint64_t const bin = firstTableBin + i;
        std::uint64_t reversed = 0;
        for (std::uint64_t b = 0; b < bits; ++b)
            if (bin & (std::uint64_t{1} << b)) reversed |= std::uint64_t{1} << (bits - 1 - b);
        // The transform leaves its results in bit-reversed order. Looking the positions up here
        // saves a separate reordering pass.
        order[i] = static_cast<std::uint32_t>(reversed);
    }
    powerSums.assign(entries, 0.0f);
    // A frame's whole analysis fits into three quarters of a hop.
    std::uint64_t const frameWork = bits * (frameSize / 2) + (entries - 8) + pickCost * (entries / 64) + 1032;
    // Work units per sample, rounded up so the frame ends before the next hop does. At 48 kHz
    // about 228900 units over 6144 samples give 38.
    unitsPerSample = frameWork / (3 * (frameSize / 2) / 4) + 1;
    depthStep = 1.0 / (0.25 * rate);
    reset();
}

void WhineFilter::reset() noexcept {
    writePosition = 0;
    chunkEnergy = 0.0;
    chunkFill = chunksDone = 0;
    loudest = 0.0f;
    quietest = floatInfinity;
    valid = true;
    previousLoudest = 0.0f;
    // The first hop after a reset cannot start a frame, as half of the ring would still be zeros.
    previousValid = false;
    std::fill(history.begin(), history.end(), floatInfinity);
    historyIndex = 0;
    stage = idle;
    span = position = 0;
    budget = 0;
    std::fill(powerSums.begin(), powerSums.end(), 0.0f);
    framesSummed = 0;
    peakCount = 0;
    peaksReady = false;
    toneList.fill(Tone{});
    slots.fill(Slot{});
    activeCount = 0;
    notchedTones = 0;
    reading.store(0.0f, std::memory_order_relaxed);
}

// Works in pieces that stop at chunk ends, so the measurements fall on the same samples whatever
// the block size. A chunkSize of zero has to leave early, since the loop would then make no
// progress.
void WhineFilter::process(ProcessContext& context) noexcept {
    if (context.input.channelCount == 0 || context.output.channelCount == 0 || chunkSize == 0) return;
    lowestHz = params.lowest.get();
    std::uint64_t const n = std::min(context.input.frameCount, context.output.frameCount);
    float const* in = context.input.channel(0);
    float* out = context.output.channel(0);
    std::uint64_t done = 0;
    while (done < n) {
        std::uint64_t const length = std::min(chunkSize - chunkFill, n - done);
        std::span<float const> const piece(in + done, length);
        // Listening comes before cutting and takes the raw input. If the analysis heard the
        // notched signal, a whine would vanish from it once cut, and its notch would be released
        // again.
        listen(piece);
        cut(piece, std::span<float>(out + done, length));
        if (stage != idle) work(static_cast<long long>(length * unitsPerSample));
        chunkFill += length;
        if (chunkFill >= chunkSize) endChunk();
        done += length;
    }
}

void WhineFilter::listen(std::span<float const> piece) noexcept {
    for (float x : piece) {
        if (writePosition >= frameSize) writePosition = 0;
        ring[writePosition++] = x;
        chunkEnergy += double(x) * x;
    }
}

void WhineFilter::cut(std::span<float const> in, std::span<float> out) noexcept {
    // A bad sample is cut as silence: it must neither reach the output nor ring on in a
    // notch. (Its chunk is still marked invalid by the energy it leaves.)
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = std::isfinite(in[i]) ? in[i] : 0.0f;
    // Each active notch filters the output of the one before it. Depth moves in small steps over
    // 0.25 s, so switching a notch does not click.
    for (std::uint64_t a = 0; a < activeCount; ++a) {
        Slot& s = slots[activeList[a]];
        Section& one = s.first;
        Section& two = s.second;
        for (float& sample : out) {
            if (s.depth < s.targetDepth)
                s.depth = std::min(s.targetDepth, s.depth + depthStep);
            else if (s.depth > s.targetDepth)
                s.depth = std::max(s.targetDepth, s.depth - depthStep);
            double const x = sample;
            // Each section is a band-pass with gain 1 at its centre, and subtracting its output
            // from its input leaves the notch. The second section works on what the first leaves.
            double const y1 = one.k * x + one.s1;
            double const u = x - y1;
            one.s1 = one.s2 - one.c1 * y1;
            one.s2 = -one.k * x - one.c2 * y1;
            double const y2 = two.k * u + two.s1;
            double const v = u - y2;
            two.s1 = two.s2 - two.c1 * y2;
            two.s2 = -two.k * u - two.c2 * y2;
            sample = static_cast<float>(s.depth >= 1.0 ? v : x + s.depth * (v - x));
        }
        for (Section* section : {&one, &two}) {
            double const larger = std::max(std::abs(section->s1), std::abs(section->s2));
            // Clears states too small to matter, which would run as slow denormals, and states
            // that have grown out of bounds.
            if (larger < 1e-30 || !(larger < 1e30)) section->s1 = section->s2 = 0.0;
        }
    }
    // Closes up the list in place. A slot becomes free only here, once its fade-out is complete;
    // until then it keeps filtering although no tone refers to it.
    std::uint64_t kept = 0;
    for (std::uint64_t a = 0; a < activeCount; ++a) {
        Slot& s = slots[activeList[a]];
        if (s.targetDepth == 0.0 && s.depth == 0.0)
            s.active = false;
        else
            activeList[kept++] = activeList[a];
    }
    activeCount = kept;
}

void WhineFilter::endChunk() noexcept {
    auto const p = static_cast<float>(chunkEnergy / static_cast<double>(chunkSize));
    chunkEnergy = 0.0;
    chunkFill = 0;
    // NaN fails the first comparison, so bad samples, infinite energy and digital silence all end
    // in the other branch. One such chunk spoils its whole hop.
    if (p >= silentChunk && p != floatInfinity) {
        loudest = std::max(loudest, p);
        quietest = std::min(quietest, p);
    } else {
        valid = false;
    }
    if (++chunksDone >= 8) endHop();
}

// The order matters: pending analysis is finished before judge() reads its peaks, and before
// startFrame() overwrites the buffers it uses.
void WhineFilter::endHop() noexcept {
    if (writePosition >= frameSize) writePosition = 0;
    if (stage != idle) work(std::numeric_limits<std::int32_t>::max());
    bool changed = false;
    if (peaksReady) {
        peaksReady = false;
        changed = judge();
    }
    if (dropBelowLowest()) changed = true;
    if (changed) refreshActive();

    history[historyIndex] = valid ? quietest : floatInfinity;
    historyIndex = (historyIndex + 1) % history.size();
    float const q = *std::min_element(history.begin(), history.end());
    // A frame spans this hop and the one before, so both must be valid, and their loudest chunk
    // may be at most 3 dB above the quietest of the last 10 s. With q at 1e-6 a chunk of 2e-6
    // still passes, while a note soon exceeds it.
    if (valid && previousValid && q <= quietEnough && std::max(loudest, previousLoudest) <= 2.0f * q)
        startFrame();

    previousLoudest = loudest;
    previousValid = valid;
    loudest = 0.0f;
    quietest = floatInfinity;
    valid = true;
    chunksDone = 0;
}

bool WhineFilter::dropBelowLowest() noexcept {
    bool released = false;
    for (Tone& tone : toneList) {
        // Raising the lowest frequency takes effect at the next hop end: notched tones fade out,
        // and those still being observed are simply dropped.
        if (!tone.active || !(tone.frequency < lowestHz)) continue;
        if (tone.slot >= 0) {
            releaseNotch(tone);
            released = true;
        }
        tone.active = false;
    }
    return released;
}

void WhineFilter::refreshActive() noexcept {
    std::uint64_t count = 0;
    for (Tone const& tone : toneList) {
        if (count >= maxNotched) break;
        if (tone.active && tone.slot >= 0) ++count;
    }
    notchedTones = count;
    reading.store(static_cast<float>(count), std::memory_order_relaxed);
}

void WhineFilter::tune(Slot& slot, double hz) noexcept {
    // The tangent sets the width of each notch to 2.5 Hz, whatever its centre. Only coefficients
    // change, so a running notch can be retuned without losing its state.
    double const t = std::tan(2.5 * pi / rate);
    double const m = 1.0 / (1.0 + t);
    auto design = [&](Section& section, double centre) {
        section.k = t * m;
        section.c1 = -2.0 * std::cos(2.0 * pi * centre / rate) * m;
        section.c2 = (1.0 - t) * m;
    };
    // Two notches 0.34 Hz apart widen the stop band for a whine that wanders a little.
    design(slot.first, std::min(0.49 * rate, hz - 0.17));
    design(slot.second, std::min(0.49 * rate, hz + 0.17));
}

// Slots that are still fading out count as taken, so this can fail although fewer tones are
// notched. The tone then stays without a slot and confirm() may try it again in a later round.
bool WhineFilter::startNotch(Tone& tone) noexcept {
    auto const free = std::find_if(slots.begin(), slots.end(), [](Slot const& s) { return !s.active; });
    if (free == slots.end()) return false;
    *free = Slot{};
    tune(*free, tone.frequency);
    free->depth = 0.0;
    free->targetDepth = 1.0;
    free->active = true;
    auto const index = static_cast<std::uint8_t>(free - slots.begin());
    activeList[activeCount++] = index;
    tone.slot = index;
    tone.misses = 0;
    return true;
}

// Only starts the fade. The tone forgets its slot at once, while cut() goes on running the notch
// until its depth reaches zero.
void WhineFilter::releaseNotch(Tone& tone) noexcept {
    if (tone.slot >= 0) slots[static_cast<std::size_t>(tone.slot)].targetDepth = 0.0;
    tone.slot = -1;
    tone.active = false;
}

void WhineFilter::startFrame() noexcept {
    for (std::uint64_t i = 0; i < frameSize; ++i) {
        // At the end of a hop writePosition stands on the oldest sample, so the frame is copied in
        // order of time.
        std::uint64_t const at = (writePosition + i) % frameSize;
        re[i] = ring[at] * window[i];
        im[i] = 0.0f;
    }
    stage = transform;
    span = frameSize;
    position = 0;
    budget = 0;
}

// Spends the budget on whichever stage is due. The first two stages take only as much as is left,
// but a pick block always costs 1024: from 1 unit the budget drops to -1023, and at 38 units per
// sample the next 27 samples pay that back before more is done.
void WhineFilter::work(long long units) noexcept {
    budget += units;
    while (stage != idle && budget >= 1) {
        if (stage == transform)
            transformSome();
        else if (stage == gather)
            gatherSome();
        else
            pickBlock();
    }
}

// Does part of one pass of a decimation-in-frequency transform and can stop after any butterfly.
// position counts butterflies within the pass, and a slice ends at its group's edge. With span 8
// and position 5, h is 4 and e is 1, so base is 9 and its partner 13: the second entry of the
// group starting at 8.
void WhineFilter::transformSome() noexcept {
    std::uint64_t const h = span / 2;
    std::uint64_t const e = position % h;
    std::uint64_t const slice = std::min<std::uint64_t>(h - e, static_cast<std::uint64_t>(budget));
    std::uint64_t const stride = frameSize / span;
    std::uint64_t const base = 2 * position - e;
    for (std::uint64_t j = 0; j < slice; ++j) {
        std::uint64_t const k = e + j;
        std::uint64_t const p = base + j;
        std::uint64_t const q = p + h;
        float const topRe = re[p];
        float const topIm = im[p];
        float const dRe = topRe - re[q];
        float const dIm = topIm - im[q];
        re[p] = topRe + re[q];
        im[p] = topIm + im[q];
        float const c = cosines[stride * k];
        float const s = sines[stride * k];
        // d × (cos − i sin)
        re[q] = dRe * c + dIm * s;
        im[q] = dIm * c - dRe * s;
    }
    budget -= static_cast<long long>(slice);
    position += slice;
    if (position >= frameSize / 2) {
        position = 0;
        bool const last = span == 2;
        span /= 2;
        if (last) stage = gather;
    }
}

void WhineFilter::gatherSome() noexcept {
    std::uint64_t const entries = order.size();
    std::uint64_t const slice =
        std::min<std::uint64_t>(entries - position, static_cast<std::uint64_t>(budget));
    for (std::uint64_t i = position; i < position + slice; ++i) {
        std::uint32_t const at = order[i];
        // Powers of successive frames add up here until a pick clears them, so the eight frames
        // may come from separate rests.
        powerSums[i] += re[at] * re[at] + im[at] * im[at];
    }
    budget -= static_cast<long long>(slice);
    position += slice;
    if (position < entries) return;
    // Picking starts past the four margin entries; if no pick is due, startFrame() sets position
    // back to zero.
    position = 4;
    if (++framesSummed >= framesPerPick) {
        framesSummed = 0;
        peakCount = 0;
        stage = pick;
    } else {
        stage = idle;
    }
}

void WhineFilter::pickBlock() noexcept {
    budget -= pickCost;
    std::uint64_t const entries = order.size();
    std::uint64_t const a = position;
    std::uint64_t const last = std::min(entries - 4, a + 64);
    std::uint64_t const q = std::min<std::uint64_t>(entries - 8, 64);
    std::array<float, 64> sorted{};
    // The last block may be short, so its window moves back to keep the median over a full set of
    // entries.
    std::uint64_t const from = std::min(entries - 4 - q, a);
    std::copy_n(powerSums.begin() + static_cast<std::ptrdiff_t>(from), q, sorted.begin());
    auto const middle = sorted.begin() + static_cast<std::ptrdiff_t>(q / 2);
    std::nth_element(sorted.begin(), middle, sorted.begin() + static_cast<std::ptrdiff_t>(q));
    float const median = *middle;
    float const floor = std::max(1e-30f, median);
    float const* p = powerSums.data();
    for (std::uint64_t i = a; i < last; ++i) {
        float const peak = p[i];
        // A peak must reach 100 times the local median, that is 20 dB. The tests three and four
        // bins away then reject broad humps, since a steady tone through this window keeps nearly
        // all its power within two bins.
        if (!(peak > p[i - 1] && peak >= p[i + 1] && peak >= 100.0f * median)) continue;
        float const skirt = 0.004f * peak + 6.0f * median;
        if (p[i - 4] > skirt || p[i - 3] > skirt || p[i + 3] > skirt || p[i + 4] > skirt) continue;
        // Places the tone between bins from the amplitude ratio to its larger neighbour, a known
        // relation for the Hann window. A power ratio of 0.49 gives r = 0.7 and a delta of about
        // 0.24 bins, or 0.7 Hz at 48 kHz.
        double const r = std::sqrt(double(std::max(p[i - 1], p[i + 1])) / peak);
        double delta = std::clamp((2.0 * r - 1.0) / (r + 1.0), 0.0, 0.5);
        if (!(p[i + 1] >= p[i - 1])) delta = -delta;
        double const hz = (static_cast<double>(firstTableBin + i) + delta) * binWidth;
        if (hz < lowestHz) continue;
        // Five bins together give a level that changes little with the tone's place between bins,
        // which matters when judge() compares sightings.
        float const around = p[i - 2] + p[i - 1] + peak + p[i + 1] + p[i + 2];
        addPeak({.frequency = hz,
                 .level = 10.0f * std::log10(around),
                 .prominence = 10.0f * std::log10(peak / floor)});
    }
    position = last;
    // After the last block the sums are emptied for the next eight frames; the peaks wait for
    // endHop().
    if (a + 64 >= entries - 4) {
        std::fill(powerSums.begin(), powerSums.end(), 0.0f);
        peaksReady = true;
        stage = idle;
    }
}

// Once the list is full, a new peak replaces the least prominent one only if it is stronger.
void WhineFilter::addPeak(Peak const& peak) noexcept {
    if (peakCount < maxPeaks) {
        peaks[peakCount++] = peak;
        return;
    }
    auto const weakest = std::min_element(
        peaks.begin(), peaks.end(), [](Peak const& x, Peak const& y) { return x.prominence < y.prominence; });
    if (peak.prominence > weakest->prominence) *weakest = peak;
}

// Matches the peaks of one round to the tone list, strongest first, so that strong peaks get first
// claim on tones and free places. A tone can be claimed once per round. Rounds come only from
// quiet frames, so tones do not collect misses while someone plays.
bool WhineFilter::judge() noexcept {
    // Stable insertion sort, most prominent first.
    for (std::uint64_t i = 1; i < peakCount; ++i) {
        Peak const held = peaks[i];
        std::uint64_t j = i;
        for (; j > 0 && peaks[j - 1].prominence < held.prominence; --j) peaks[j] = peaks[j - 1];
        peaks[j] = held;
    }
    for (Tone& tone : toneList) tone.seen = false;
    bool changed = false;
    for (std::uint64_t n = 0; n < peakCount; ++n) {
        Peak const& peak = peaks[n];
        Tone* match = nullptr;
        Tone* free = nullptr;
        double nearest = 0.0;
        for (Tone& tone : toneList) {
            if (!tone.active) {
                if (free == nullptr) free = &tone;
                continue;
            }
            if (tone.seen) continue;
            double const distance = std::abs(tone.frequency - peak.frequency);
            // A tone with a notch may wander up to 2 Hz between rounds; one still under
            // observation must stay within 1 Hz.
            double const tolerance = tone.slot >= 0 ? 2.0 : 1.0;
            if (distance > 2.0 || distance > tolerance) continue;
            if (match == nullptr || distance <= nearest) {
                match = &tone;
                nearest = distance;
            }
        }
        if (match != nullptr) {
            Tone& tone = *match;
            tone.seen = true;
            tone.prominence = peak.prominence;
            if (tone.slot < 0) {
                // While the level stays within 1.5 dB of the first sighting, the frequency becomes
                // a running mean; the fourth sighting moves it by a quarter of the difference. A
                // larger jump starts the count again, so fading notes do not qualify as whines.
                if (std::abs(peak.level - tone.level) <= 1.5f) {
                    ++tone.sightings;
                    tone.frequency += (peak.frequency - tone.frequency) / tone.sightings;
                } else {
                    tone.sightings = 1;
                    tone.frequency = peak.frequency;
                    tone.level = peak.level;
                }
            } else {
                tone.misses = 0;
                // Smaller shifts are ignored, which spares the running notch needless retuning.
                if (std::abs(peak.frequency - tone.frequency) > 0.1) {
                    tone.frequency = peak.frequency;
                    tune(slots[static_cast<std::size_t>(tone.slot)], tone.frequency);
                    changed = true;
                }
            }
        } else if (free != nullptr) {
            *free = {.frequency = peak.frequency,
                     .level = peak.level,
                     .prominence = peak.prominence,
                     .sightings = 1,
                     .misses = 0,
                     .slot = -1,
                     .active = true,
                     .seen = true};
        }
    }
    for (Tone& tone : toneList) {
        if (!tone.active || tone.seen) continue;
        // An unconfirmed tone is dropped at its first miss. A notched one survives two misses in a
        // row and is released at the third.
        if (tone.slot < 0) {
            tone.active = false;
        } else if (tone.misses++ >= 2) {
            releaseNotch(tone);
            changed = true;
        }
    }
    if (confirm()) changed = true;
    return changed;
}

// Gives notches to tones with at least four sightings, the most prominent first. Each pass of the
// loop marks one candidate as tried, so it ends even when no slot can be had. Returns whether the
// set of notches changed.
bool WhineFilter::confirm() noexcept {
    std::array<bool, maxTones> tried{};
    bool changed = false;
    for (;;) {
        std::uint64_t notched = 0;
        Tone* weakest = nullptr;
        Tone* candidate = nullptr;
        std::size_t candidateIndex = 0;
        for (std::size_t i = 0; i < toneList.size(); ++i) {
            Tone& tone = toneList[i];
            if (!tone.active) continue;
            if (tone.slot >= 0) {
                ++notched;
                if (weakest == nullptr || tone.prominence < weakest->prominence) weakest = &tone;
            } else if (!tried[i] && tone.sightings >= 4 &&
                       (candidate == nullptr || tone.prominence > candidate->prominence)) {
                candidate = &tone;
                candidateIndex = i;
            }
        }
        if (candidate == nullptr) return changed;
        tried[candidateIndex] = true;
        if (notched < maxNotched) {
            // When all places are used, a newcomer must beat the weakest notched tone by more than
            // 3 dB, so that two similar tones do not keep displacing each other.
            if (startNotch(*candidate)) changed = true;
        } else if (weakest != nullptr && candidate->prominence > weakest->prominence + 3.0f) {
            releaseNotch(*weakest);
            startNotch(*candidate);
            changed = true;
        }
    }
}

void WhineFilter::read(std::span<float> out) const {
    if (!out.empty()) out[0] = reading.load(std::memory_order_relaxed);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::WhineFilter)
