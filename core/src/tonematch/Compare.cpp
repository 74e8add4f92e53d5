// Comparing a reference's spectrum with the rig's, and the advice that goes with it.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kv/tonematch/Fit.h"
#include "kv/tonematch/Match.h"
#include "kv/tonematch/Text.h"

namespace kv::tonematch {
namespace {

// Derives the EQ correction that moves the rig's spectrum towards the reference's. It finds the
// longest stretch of points usable in both, removes their average level difference, and smooths
// and limits what remains into a target curve. That target goes to fit, and the response of the
// returned gains then sets a level that offsets the loudness the EQ adds or removes. A hint about
// gain and notes for the player complete the result.
constexpr std::size_t shortestRun = 7;  // an octave of points
constexpr double levelLowHz = 99.0;     // the band a guitar's level is judged over
constexpr double levelHighHz = 8100.0;
constexpr float usableBelowPeakDb = 45.0f;
constexpr double easingPoints = 6.0;  // an octave
constexpr double outsideWeight = 0.25;
constexpr double limitDb = 12.0;

bool inLevelBand(double hz) {
    return hz >= levelLowHz && hz <= levelHighHz;
}

/// Which points of `spectrum` can take part: measured below `topHz` and within 45 dB of
/// the loudest point of the guitar's band.
std::array<bool, pointCount> usablePoints(Spectrum const& spectrum, double topHz) {
    // Only the guitar's band sets the peak, so strong rumble below 99 Hz cannot push the playing
    // out of range. Points outside that band may still be usable: with a peak of -10 dB, anything
    // measured at -55 or more is.
    float peak = unmeasuredDb;
    for (std::size_t m = 0; m < pointCount; ++m)
        if (pointHz(m) <= topHz && inLevelBand(pointHz(m))) peak = std::max(peak, spectrum.levels[m]);
    std::array<bool, pointCount> usable{};
    for (std::size_t m = 0; m < pointCount; ++m)
        usable[m] = pointHz(m) <= topHz && spectrum.levels[m] >= peak - usableBelowPeakDb;
    return usable;
}

std::vector<std::string> notesFor(Match const& match, Spectrum const& reference, bool overLimit) {
    std::vector<std::string> notes;
    notes.push_back("Matched from " + hertz(match.lowHz) + " to " + hertz(match.highHz) +
                    "; outside that one side is too quiet to compare, so the curve eases off.");
    if (overLimit)
        notes.emplace_back(
            "Some of the difference is more than 12 dB: an amp or cab closer to the reference will get "
            "nearer "
            "than EQ can.");
    // analyse fills in clippedSeconds only when it left the clipped windows out, so at most one of
    // these notes applies. The 0.05 threshold keeps the printed figure from being 0.0.
    if (reference.includesClipping) {
        notes.emplace_back("The reference clips almost throughout; its spectrum includes the clipping.");
    } else if (reference.clippedSeconds > 0.05) {
        char text[96];
        std::snprintf(text, sizeof text, "Left out %.1f s of the reference where it clips.",
                      reference.clippedSeconds);
        notes.emplace_back(text);
    }
    if (reference.soundSeconds < 5.0)
        notes.emplace_back("The reference has only a few seconds of sound; a longer clip compares better.");
    return notes;
}

}  // namespace

std::optional<Match> compare(Spectrum const& reference, Spectrum const& rig, std::string& error) {
    double const topHz = std::min(reference.topHz, rig.topHz);
    std::array<bool, pointCount> const refUsable = usablePoints(reference, topHz);
    std::array<bool, pointCount> const rigUsable = usablePoints(rig, topHz);

    // The longest run usable in both; the lowest of equal runs.
    std::size_t first = 0, length = 0;
    for (std::size_t m = 0; m < pointCount;) {
        if (!(refUsable[m] && rigUsable[m])) {
            ++m;
            continue;
        }
        std::size_t end = m;
        while (end < pointCount && refUsable[end] && rigUsable[end]) ++end;
        if (end - m > length) {
            first = m;
            length = end - m;
        }
        // The point at m was usable, so end is past it and the scan always advances.
        m = end;
    }
    if (length < shortestRun) {
        error =
            "The rig and the reference have less than an octave in common to compare: is the reference a "
            "guitar?";
        return std::nullopt;
    }
    // The run has at least seven points here, so this cannot wrap, and first + 1 and last - 1,
    // read further down, lie inside it.
    std::size_t const last = first + length - 1;

    Match match;
    match.lowHz = pointHz(first);
    match.highHz = pointHz(last);
    double offsetSum = 0.0, wholeSum = 0.0;
    std::size_t offsetCount = 0;
    for (std::size_t m = first; m <= last; ++m) {
        double const difference = static_cast<double>(reference.levels[m]) - rig.levels[m];
        wholeSum += difference;
        if (inLevelBand(pointHz(m))) {
            offsetSum += difference;
            ++offsetCount;
        }
    }
    // The plain mean over the run serves when none of its points falls in the guitar's band.
    double const offset = offsetCount > 0 ? offsetSum / static_cast<double>(offsetCount)
                                          : wholeSum / static_cast<double>(length);
    for (std::size_t m = 0; m < pointCount; ++m) {
        bool const measured = pointHz(m) <= topHz;
        // Only the reference is shifted; the rig keeps its measured level. With -20 against -30 dB
        // and an offset of 10, both read -30 and no correction is asked for there.
        match.reference[m] = measured ? static_cast<float>(reference.levels[m] - offset) : unmeasuredDb;
        match.rig[m] = measured ? rig.levels[m] : unmeasuredDb;
    }
    auto const d = [&](std::size_t m) { return static_cast<double>(match.reference[m]) - match.rig[m]; };

    std::array<float, pointCount> weights{};
    bool overLimit = false;
    for (std::size_t m = 0; m < pointCount; ++m) {
        double y = 0.0;
        if (m < first) {
            // One point outside the run keeps 5/6 of the edge value, three points keep half, and
            // six or more keep nothing.
            double const ease = std::max(0.0, 1.0 - static_cast<double>(first - m) / easingPoints);
            // This is the value the smoothing below gives at the run's edge, where the missing
            // neighbour is replaced by the point itself, so the target has no step there.
            y = (3.0 * d(first) + d(first + 1)) / 4.0 * ease;
            weights[m] = static_cast<float>(outsideWeight);
        } else if (m > last) {
            double const ease = std::max(0.0, 1.0 - static_cast<double>(m - last) / easingPoints);
            y = (3.0 * d(last) + d(last - 1)) / 4.0 * ease;
            weights[m] = static_cast<float>(outsideWeight);
        } else {
            double const here = d(m);
            double const below = m > first ? d(m - 1) : here;
            double const above = m < last ? d(m + 1) : here;
            // Differences of 4, 8 and 4 dB give (16 + 4 + 4) / 4 = 6. Neighbours outside the run
            // are not read, since one side is too quiet there.
            y = (2.0 * here + below + above) / 4.0;
            weights[m] = 1.0f;
        }
        // Must precede the clamp, which hides the excess. It tests the smoothed value, so a single
        // 20 dB spike between zeros counts as 10 and raises no note.
        overLimit = overLimit || std::abs(y) > limitDb;
        match.target[m] = static_cast<float>(std::clamp(y, -limitDb, limitDb));
    }

    // fit returns gains rounded to tenths, so the fitted curve is computed from those and shows
    // what the settings really do.
    match.gains = fit(match.target, weights);
    for (std::size_t m = 0; m < pointCount; ++m)
        match.fitted[m] = static_cast<float>(responseDb(match.gains, pointHz(m)));

    // The change in power the bands make, weighted by the rig's own spectrum per hertz.
    double changed = 0.0, plain = 0.0;
    for (std::size_t m = first; m <= last; ++m) {
        // Levels are means per bin and the points are evenly spaced in pitch, so each stands for a
        // width in proportion to its frequency.
        double const power = pointHz(m) * std::pow(10.0, static_cast<double>(rig.levels[m]) / 10.0);
        changed += std::pow(10.0, static_cast<double>(match.fitted[m]) / 10.0) * power;
        plain += power;
    }
    // If the bands double the power, the level becomes -3.0 dB.
    double const level = -10.0 * std::log10(std::max(1e-30, changed / plain));
    match.level = level < -limitDb ? static_cast<float>(-limitDb)
                                   : static_cast<float>(roundToTenth(std::min(level, limitDb)));

    double const spread = static_cast<double>(reference.spreadDb) - rig.spreadDb;
    // A reference whose loudness moves 6 dB against the rig's 11 gives -5, hence 1, which toJson
    // writes as "more"; the opposite case gives 2, "less".
    match.gainHint = spread <= -4.0 ? 1 : spread >= 4.0 ? 2 : 0;
    match.notes = notesFor(match, reference, overLimit);
    return match;
}

}  // namespace kv::tonematch
