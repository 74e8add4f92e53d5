#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kv/audio/Calibration.h"
#include "kv/audio/CalibrationDevice.h"
#include "kv/audio/CalibrationStep.h"
#include "kv/audio/InputProbe.h"
#include "kv/audio/Measurements.h"
#include "kv/base/JsonFwd.h"

namespace kv::audio {

/// Guides the sound card through the four calibration steps (input, buffer, level,
/// quiet), one at a time in any order, and collects their results in a pending record
/// that `finish` keeps as the saved one or reverts. It drives the card only through the
/// `CalibrationDevice` and reads the audio thread's measurements only through the probe;
/// it writes no file and sends no event (its owner does both).
///
/// Main thread only, no lock: the owner starts steps on requests, polls every 33 ms tick
/// while a step runs and passes the monotonic clock in seconds as `now` (only differences
/// matter). The probe is active exactly while a step runs; the calibrator resets it only
/// while it is inactive.
class Calibrator {
public:
    /// One channel of the listened input.
    struct Channel {
        std::string name;
        float levelDb = -100.0f;     ///< the channel's peak at the last poll
        float quietestDb = 100.0f;   ///< the lowest levelDb of this step
        double activeSeconds = 0.0;  ///< how long the channel was playing
    };

    /// One buffer-size trial.
    struct Trial {
        std::int32_t size = 0;
        std::uint64_t dropouts = 0;
        bool done = false;
    };

    /// Neither the device nor the probe is touched here; both outlive the calibrator.
    Calibrator(CalibrationDevice& device, InputProbe& probe, std::optional<Calibration> saved);
    Calibrator(Calibrator const&) = delete;
    Calibrator& operator=(Calibrator const&) = delete;

    /// Ends the running step, then starts this one: nothing on success, else the error
    /// text (the step is then none). `input` names the input device of the input step
    /// (empty: the best-ranked one); other steps ignore it.
    std::optional<std::string> start(Step step, double now, std::string const& input);
    /// Ends the running step, if any.
    void stop();
    /// Advances the running step; false when none runs.
    bool poll(double now);
    /// Ends the running step, keeps the pending record (keep) or reverts to the saved one,
    /// and gives the saved record. After it there always is a saved record.
    Calibration finish(bool keep);
    /// Records the input guard's correction in the pending and the saved record.
    void noteGuard(float guardDb);
    /// What the page shows: firstRun, saved, pending, step, progress and the four steps'
    /// results.
    json state() const;

    Step step() const noexcept { return current; }
    std::optional<Calibration> const& saved() const noexcept { return savedRecord; }
    Calibration const& pending() const noexcept { return pendingRecord; }
    /// The levelling phrase of the last level step that was not silent; mono, 48000 Hz.
    std::vector<float> const& phrase() const noexcept { return phraseSamples; }

private:
    void endRunning();
    void endStep();
    void beginTrial(double now);
    bool pollInput(double now);
    bool pollBuffer(double now);
    bool pollCapture(double now);

    json inputState() const;
    json bufferState(double rate) const;

    CalibrationDevice& device;
    InputProbe& probe;
    std::optional<Calibration> savedRecord;
    Calibration pendingRecord;
    Step current = Step::none;
    double startedAt = 0.0;
    double progress = 0.0;
    std::vector<std::string> devices;
    std::string listenedInput;
    std::vector<Channel> channels;
    double lastPoll = 0.0;
    std::optional<int> foundChannel;
    bool inputDone = false;
    std::vector<int> candidates;
    std::vector<Trial> trials;
    std::optional<int> chosenSize;
    double trialStartedAt = 0.0;
    std::uint64_t dropoutBaseline = 0;
    bool baselineTaken = false;
    bool bufferDone = false;
    std::vector<float> captured;
    float liveDb = -100.0f;
    std::optional<LevelReading> levelReading;
    std::optional<QuietReading> quietReading;
    std::vector<float> phraseSamples;
};

}  // namespace kv::audio
