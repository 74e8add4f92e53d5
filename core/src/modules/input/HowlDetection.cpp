// The howl detection and notch-slot decisions of the feedback suppressor: after each
// analysis every slot is advanced, then new howls are looked for. A howl is a narrow,
// pure peak standing clear of its neighbours whose level rose smoothly over one of five
// spans while no other strong peak rose with it, seen in two analyses in a row.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kv/modules/input/FeedbackSuppressor.h"
#include "kv/modules/input/HowlStretches.h"

namespace kv::modules {
namespace {

// Peaks are listed down to the working floor less the rival window (-66 - 30), so the faintest
// howl judged can still be compared with its rivals.
constexpr float candidateFloorDb = -96.0f;
constexpr float workingFloorDb = -66.0f;
constexpr float standOutDb = 10.0f;
constexpr float harmonicMarginDb = 8.0f;
constexpr float wobbleLimitDb = 0.75f;
constexpr float rivalWobbleDb = 1.5f;
constexpr float rivalWindowDb = 30.0f;
constexpr std::uint64_t neighbourhood = 3;
constexpr float armingDepthDb = 12.0f;
constexpr float deepeningDb = 6.0f;
constexpr float presenceWindowDb = 12.0f;
constexpr float presenceFloorDb = -72.0f;

// Bins are unsigned, so a plain difference would wrap when b is the larger.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) noexcept {
    return a > b ? a - b : b - a;
}

}  // namespace

using SlotState = FeedbackSuppressor::SlotState;

float FeedbackSuppressor::level(std::uint64_t bin) const noexcept {
    return past(bin, 0);
}

// Level of a bin some analyses ago, where 0 is the newest row. The bin must lie between lowestBin
// and highestBin; adding rows before subtracting keeps the unsigned index from wrapping.
float FeedbackSuppressor::past(std::uint64_t bin, std::uint64_t ago) const noexcept {
    std::uint64_t const width = highestBin - lowestBin + 1;
    std::uint64_t const row = (currentRow + rows - ago % rows) % rows;
    return history[row * width + (bin - lowestBin)];
}

// Fits a least-squares line through the last n rows, oldest first, and reports its total rise, the
// worst distance from it, the rise in the early and late parts and the largest single step. Levels
// of -60, -58, -56, -54 and -52 give a rise of 8, no wobble, 4 early, 4 late and a step of 2.
// Callers must make sure n rows are filled.
FeedbackSuppressor::Growth FeedbackSuppressor::growth(std::uint64_t bin, std::uint64_t n) const noexcept {
    double const count = static_cast<double>(n);
    std::uint64_t const t = std::max<std::uint64_t>(1, n / 3);
    double sum = 0.0;
    double weighted = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) {
        double const x = past(bin, n - 1 - j);
        sum += x;
        weighted += static_cast<double>(j) * x;
    }
    double const centre = (count - 1.0) / 2.0;
    // The divisor is the sum of squared distances of 0 to n - 1 from their centre, 10 for n = 5.
    // It is nonzero because spans have at least 5 rows.
    double const slope = (weighted - centre * sum) / (count * (count * count - 1.0) / 12.0);
    double const intercept = sum / count - centre * slope;
    double wobble = 0.0;
    double maxStep = 0.0;
    double first = 0.0;
    double middle = 0.0;
    double last = 0.0;
    // Compares the averages of three groups of t rows. For n = 5 they are rows 0, 2 and 4; for n =
    // 12 they are rows 0-3, 4-7 and 8-11.
    std::uint64_t const middleFrom = (n - t) / 2;
    double previous = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) {
        double const x = past(bin, n - 1 - j);
        wobble = std::max(wobble, std::abs(x - (slope * static_cast<double>(j) + intercept)));
        if (j > 0) maxStep = std::max(maxStep, std::abs(x - previous));
        previous = x;
        if (j < t) first += x;
        if (j >= middleFrom && j < middleFrom + t) middle += x;
        if (j >= n - t) last += x;
    }
    double const third = static_cast<double>(t);
    return {.rise = static_cast<float>((count - 1.0) * slope),
            .wobble = static_cast<float>(wobble),
            .earlyRise = static_cast<float>((middle - first) / third),
            .lateRise = static_cast<float>((last - middle) / third),
            .maxStep = static_cast<float>(maxStep)};
}

// Strict on the left and loose on the right, so two equal neighbouring bins make one peak and not
// two.
bool FeedbackSuppressor::isPeak(std::uint64_t i) const noexcept {
    return spectrum[i] > spectrum[i - 1] && spectrum[i] >= spectrum[i + 1];
}

// Also accepts a peak one bin to either side, because a held howl may drift a little from the bin
// its notch was set for.
bool FeedbackSuppressor::peakAround(std::uint64_t i) const noexcept {
    float const* s = spectrum.data();
    return isPeak(i) || (s[i - 1] >= s[i] && s[i - 1] > s[i - 2]) ||
           (s[i + 1] > s[i] && s[i + 1] >= s[i + 2]);
}

// Puts a parabola through three decibel values to place the peak between bins. For -43, -40 and
// -41, c is -4 and the offset 0.25 bin upwards. A flat or hollow shape gives 0.
float FeedbackSuppressor::peakOffset(std::uint64_t i) const noexcept {
    float const* s = spectrum.data();
    float const c = s[i - 1] - 2.0f * s[i] + s[i + 1];
    if (!(c < -1e-6f)) return 0.0f;
    return std::clamp(0.5f * (s[i - 1] - s[i + 1]) / c, -0.5f, 0.5f);
}

// Compares with bins three to five away. The nearer ones are skipped because a Hann window spreads
// even a pure tone over them.
bool FeedbackSuppressor::standsOut(std::uint64_t i) const noexcept {
    float const* s = spectrum.data();
    float const around =
        std::max({input::silentDb, s[i - 3], s[i + 3], s[i - 4], s[i + 4], s[i - 5], s[i + 5]});
    return s[i] - around >= standOutDb;
}

// Tells a howl from a played note by its overtones: the second and third harmonics must lie at
// least 8 dB below the peak. The offset is included because an error is multiplied at the
// harmonic; a peak at 100.25 is looked for near 201 and 301.
bool FeedbackSuppressor::isPure(std::uint64_t i) const noexcept {
    float const* s = spectrum.data();
    std::uint64_t const size = spectrum.size();
    float const b = static_cast<float>(i) + peakOffset(i);
    auto const second = static_cast<std::uint64_t>(std::lround(2.0f * b));
    // A harmonic beyond the end of the spectrum cannot be checked and does not count against the
    // peak.
    if (second + 1 >= size) return true;
    if (s[i] - std::max({input::silentDb, s[second - 1], s[second], s[second + 1]}) < harmonicMarginDb)
        return false;
    auto const third = static_cast<std::uint64_t>(std::lround(3.0f * b));
    if (third + 2 >= size) return true;
    float const loudest =
        std::max({input::silentDb, s[third - 2], s[third - 1], s[third], s[third + 1], s[third + 2]});
    return s[i] - loudest >= harmonicMarginDb;
}

// Watching slots are left out on purpose: a howl returning there must get through to engage, which
// takes the same slot up again.
bool FeedbackSuppressor::nearNotch(std::uint64_t i) const noexcept {
    for (Notch const& slot : slots)
        if ((slot.state == SlotState::cutting || slot.state == SlotState::releasing) &&
            distance(slot.bin, i) <= neighbourhood)
            return true;
    return false;
}

void FeedbackSuppressor::retarget(Notch& slot) const noexcept {
    slot.target = slot.state == SlotState::cutting ? cutFor(slot.depthDb) : 0.0f;
}

// Points a slot at a howl and starts cutting. A fresh howl starts at 12 dB, while a returning one
// keeps the depth it had reached, which has to be read before the slot is cleared.
void FeedbackSuppressor::hold(Notch& slot, std::uint64_t bin, float hz, bool fresh) noexcept {
    float const depthDb = fresh ? armingDepthDb : std::max(armingDepthDb, slot.depthDb);
    slot = Notch{};
    slot.state = SlotState::cutting;
    slot.hz = hz;
    slot.bin = bin;
    slot.armLevel = level(bin);
    slot.depthDb = depthDb;
    // Uses the full sample rate and not the analysis rate, because the notch runs on the
    // undecimated signal.
    double const g = std::tan(std::numbers::pi * hz / rate);
    // k is bandwidth over frequency: at 1000 Hz it is 4.8 * 14.6 = 70 Hz, so 0.07. Below 625 Hz
    // the width stays at 43.8 Hz.
    double const k = std::max(3.0, 0.0048 * hz) * 14.6 / hz;
    double const a1 = 1.0 / (1.0 + g * (g + k));
    slot.a = {.a1 = a1, .a2 = g * a1, .a3 = g * g * a1, .k = k};
    slot.b = slot.a;
    slot.target = cutFor(depthDb);
    // process skips the slots while this is false, so a new notch has to switch it on.
    filtering = true;
}

// Decides whether a howl is growing again at a slot's old place. The peak may sit one bin off, but
// growth is read at the slot's own bin, whose history already covers both neighbours and is sure
// to be in range.
bool FeedbackSuppressor::climbsBack(Notch const& slot) const noexcept {
    float const* s = spectrum.data();
    std::uint64_t const p = slot.bin;
    std::uint64_t c = 0;
    if (s[p] > s[p - 1] && s[p] >= s[p + 1])
        c = p;
    else if (s[p - 1] >= s[p] && s[p - 1] > s[p - 2])
        c = p - 1;
    else if (s[p + 1] > s[p] && s[p + 1] >= s[p + 2])
        c = p + 1;
    else
        return false;
    if (s[c] < workingFloorDb || !standsOut(c)) return false;
    // A known howl needs a rise of just 4 dB and may wobble twice as much as a new one.
    auto returns = [&](std::uint64_t n) {
        Growth const g = growth(p, n);
        return g.rise >= 4.0f && g.wobble <= rivalWobbleDb && g.maxStep <= stepLimit &&
               g.lateRise >= 0.6f * g.earlyRise;
    };
    if (filledRows >= frameCounts[5]) return returns(frameCounts[5]);
    if (filledRows >= frameCounts[6]) return returns(frameCounts[6]);
    return false;
}

void FeedbackSuppressor::updateNotches() noexcept {
    auto const releaseFrames = static_cast<std::uint64_t>(std::max(1.0, double(release) / hopSeconds));
    for (Notch& slot : slots) {
        if (slot.state == SlotState::free) continue;
        // A howl armed at -30 dB counts as present down to -42 dB; one armed at -65 is held to the
        // -72 dB floor instead.
        bool const present = peakAround(slot.bin) &&
                             level(slot.bin) >= std::max(slot.armLevel - presenceWindowDb, presenceFloorDb);
        switch (slot.state) {
            case SlotState::watching:
                if (climbsBack(slot)) {
                    hold(slot, slot.bin, slot.hz, false);
                } else if (++slot.watchedFrames >= frameCounts[8]) {
                    slot = Notch{};
                }
                break;
            case SlotState::releasing:
                // A slot being cleared for another howl keeps fading even if its own howl is still
                // there; otherwise it would not become free.
                if (slot.replace) {
                    slot.target = 0.0f;
                } else if (present || climbsBack(slot)) {
                    slot.state = SlotState::cutting;
                    slot.heldFrames = slot.absentFrames = 0;
                } else {
                    slot.target = 0.0f;
                }
                break;
            case SlotState::cutting:
                if (present) {
                    slot.absentFrames = 0;
                    // A howl that survives gets 6 dB more after about 60 ms of presence. With the
                    // depth parameter at 20 the slot asks for 12, 18 and then 24, where it stops;
                    // cutFor applies 20.
                    if (++slot.heldFrames >= frameCounts[7] && depth > slot.depthDb) {
                        slot.depthDb += deepeningDb;
                        slot.heldFrames = 0;
                    }
                } else if (++slot.absentFrames >= releaseFrames) {
                    slot.state = SlotState::releasing;
                    slot.replace = false;
                    slot.target = 0.0f;
                }
                break;
            case SlotState::free:
                break;
        }
        if (slot.state == SlotState::cutting) slot.target = cutFor(slot.depthDb);
    }
}

// Lists the spectrum's peaks, then tests them from cheap to costly, as growth walks the history
// for each span. The full list is needed before the second loop, which compares a candidate with
// the other peaks.
void FeedbackSuppressor::findHowls() noexcept {
    std::fill(nextStreak.begin(), nextStreak.end(), std::uint8_t{0});
    std::uint64_t listed = 0;
    for (std::uint64_t i = lowestBin; i <= highestBin; ++i)
        if (spectrum[i] >= candidateFloorDb && isPeak(i)) peakList[listed++] = i;

    for (std::uint64_t n = 0; n < listed; ++n) {
        std::uint64_t const a = peakList[n];
        if (spectrum[a] < workingFloorDb || nearNotch(a) || !standsOut(a) || !isPure(a)) continue;
        bool accepted = false;
        for (std::size_t k = 0; k < input::stretches.size(); ++k) {
            std::uint64_t const span = frameCounts[k];
            // Leaving the loop here relies on the stretches being ordered from short to long.
            if (filledRows < span) break;
            Growth const g = growth(a, span);
            // The late rise must keep up with the early one: a howl keeps climbing, while a struck
            // note soon levels off.
            if (!(g.rise >= input::stretches[k].riseDb && g.wobble <= wobbleLimitDb &&
                  g.maxStep <= stepLimit && g.lateRise >= 0.75f * g.earlyRise))
                continue;
            // Playing tends to raise several peaks at once. Another peak spoils the span if it
            // rose at least half as much and no less than 3 dB: a candidate rising 10 dB is ruled
            // out by one rising 5.
            bool rival = false;
            for (std::uint64_t m = 0; m < listed && !rival; ++m) {
                std::uint64_t const o = peakList[m];
                if (distance(o, a) <= neighbourhood || nearNotch(o) ||
                    spectrum[o] < spectrum[a] - rivalWindowDb)
                    continue;
                Growth const r = growth(o, span);
                rival = r.rise >= std::max(3.0f, 0.5f * g.rise) && r.wobble <= rivalWobbleDb &&
                        r.maxStep <= stepLimit;
            }
            if (rival) continue;
            accepted = true;
            break;
        }
        if (!accepted) continue;
        std::uint64_t const at = a - lowestBin;
        // Also looks at the neighbouring bins, so a howl that moved by one bin keeps its streak. A
        // missed analysis leaves zero and the count starts over.
        unsigned streak = previousStreak[at];
        if (a > lowestBin) streak = std::max<unsigned>(streak, previousStreak[at - 1]);
        if (a < highestBin) streak = std::max<unsigned>(streak, previousStreak[at + 1]);
        streak = std::min(255u, streak + 1);
        nextStreak[at] = static_cast<std::uint8_t>(streak);
        if (streak >= 2) engage(a);
    }
    // The new streaks become the old ones without copying; the other buffer is cleared at the next
    // start.
    std::swap(previousStreak, nextStreak);
}

// Finds a slot for a confirmed howl, in order of least harm: one watching this very place, a free
// one, then the one that has watched longest. If none is left, a slot is marked for giving up and
// no notch is set yet; a howl that keeps qualifying calls again at later analyses.
void FeedbackSuppressor::engage(std::uint64_t a) noexcept {
    float const hz = static_cast<float>((static_cast<double>(a) + peakOffset(a)) * binWidth);
    // Keeps the tangent in hold well below its pole at half the sample rate.
    if (!(hz > 0.0f && std::isfinite(hz) && hz < 0.45 * rate)) return;
    for (Notch& slot : slots)
        if (slot.state == SlotState::watching && distance(slot.bin, a) <= neighbourhood) {
            hold(slot, a, hz, false);
            return;
        }
    for (Notch& slot : slots)
        if (slot.state == SlotState::free) {
            hold(slot, a, hz, true);
            return;
        }
    Notch* longest = nullptr;
    for (Notch& slot : slots)
        if (slot.state == SlotState::watching &&
            (longest == nullptr || slot.watchedFrames > longest->watchedFrames))
            longest = &slot;
    if (longest != nullptr) {
        hold(*longest, a, hz, true);
        return;
    }
    // One slot is already fading, so it is claimed and the search ends, which spares the cutting
    // notches. A fade from 12 dB takes about 170 ms.
    for (Notch& slot : slots)
        if (slot.state == SlotState::releasing) {
            slot.replace = true;
            return;
        }
    // The remaining slots are all cutting here. The one with the smallest gain goes, and on a tie
    // the one whose howl has been absent longer.
    Notch* weakest = &slots[0];
    for (Notch& slot : slots)
        if (slot.gain < weakest->gain ||
            (slot.gain == weakest->gain && slot.absentFrames > weakest->absentFrames))
            weakest = &slot;
    weakest->state = SlotState::releasing;
    weakest->replace = true;
    weakest->target = 0.0f;
}

}  // namespace kv::modules
