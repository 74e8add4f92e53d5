/*
 * Builds the JSON snapshot of a Calibrator without changing it. state() assembles the whole,
 * taking the input and buffer sections from their helpers, and uses null for a section that has
 * nothing to show yet. Sections depend on the stored results and not only on the active step, so
 * finished steps remain visible while another runs.
 */
#include <cmath>

#include "kv/audio/Calibrator.h"
#include "kv/base/Json.h"

namespace kv::audio {

namespace {

/// Two decimals, halves away from zero.
double roundedProgress(double progress) { return std::round(progress * 100.0) / 100.0; }

/// A trial's length in milliseconds to 0.1; 0 without a rate.
double trialMilliseconds(int size, double rate) {
    if (!(rate > 0.0)) return 0.0;
    // Scaling by 10000 and dividing by 10 keeps one decimal: 256 samples at 48,000 Hz give 53.33,
    // rounded to 53, so 5.3 ms.
    return std::round(static_cast<double>(size) / rate * 10000.0) / 10.0;
}

json numberOf(float value) { return static_cast<double>(value); }

}  // namespace

json Calibrator::inputState() const {
    json list = json::array();
    for (Channel const& channel : channels) list.push_back({{"name", channel.name}, {"levelDb", numberOf(channel.levelDb)}});
    return {{"devices", devices},
            {"device", listenedInput},
            {"channels", std::move(list)},
            {"found", foundChannel ? json(*foundChannel) : json(nullptr)},
            {"done", inputDone}};
}

json Calibrator::bufferState(double rate) const {
    json list = json::array();
    for (Trial const& trial : trials)
        list.push_back({{"size", trial.size},
                        {"ms", trialMilliseconds(trial.size, rate)},
                        {"dropouts", trial.dropouts},
                        {"done", trial.done}});
    return {{"trials", std::move(list)}, {"chosen", chosenSize ? json(*chosenSize) : json(nullptr)}, {"done", bufferDone}};
}

json Calibrator::state() const {
    double const rate = device.sampleRate();
    json level = nullptr;
    // Present while the step runs and after it has a reading. start() resets the reading, so done
    // is false during a repeated run and the result fields are absent until it completes.
    if (current == Step::level || levelReading) {
        level = {{"liveDb", numberOf(liveDb)}, {"done", levelReading.has_value()}};
        if (levelReading) {
            level["peakDb"] = numberOf(levelReading->peakDb);
            level["trimDb"] = numberOf(levelReading->trimDb);
            level["advice"] = levelReading->advice;
        }
    }
    json quiet = nullptr;
    if (current == Step::quiet || quietReading) {
        quiet = {{"liveDb", numberOf(liveDb)}, {"done", quietReading.has_value()}};
        if (quietReading) {
            quiet["noiseFloorDb"] = numberOf(quietReading->noiseFloorDb);
            quiet["gateDb"] = numberOf(quietReading->gateDb);
            quiet["humHz"] = quietReading->humHz;
        }
    }
    // firstRun turns false as soon as finish() has run, even when the user gave up, because a
    // default record is stored then.
    return {{"firstRun", !savedRecord.has_value()},
            {"saved", savedRecord ? savedRecord->toJson() : json(nullptr)},
            {"pending", pendingRecord.toJson()},
            {"step", current == Step::none ? json(nullptr) : json(stepName(current))},
            {"progress", roundedProgress(progress)},
            {"input", channels.empty() ? json(nullptr) : inputState()},
            {"buffer", trials.empty() ? json(nullptr) : bufferState(rate)},
            {"level", std::move(level)},
            {"quiet", std::move(quiet)}};
}

}  // namespace kv::audio
