/*
 * Runs one calibration step at a time: start() prepares the device and activates the probe,
 * repeated poll() calls move the step forward, and the step closes itself once its measurement is
 * complete. Peaks, late callbacks and samples arrive through the probe, while the device opens
 * inputs and switches buffer sizes. Results gather in pendingRecord, which later steps build on,
 * and finish() decides whether they replace savedRecord. The times given to start() and poll()
 * must come from the same clock, since progress and time limits are differences between them.
 */
#include "kv/audio/Calibrator.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kv::audio {

namespace {

constexpr double inputTimeoutSeconds = 30.0;
constexpr double playedSecondsToFind = 0.25;
constexpr double trialGraceSeconds = 0.25;  // dropouts while a reopened stream settles never count
// Both trial lengths include the 0.25 s grace, so dropouts are counted for about 1 s in a quick
// trial and 2.5 s in a full one.
constexpr double quickTrialSeconds = 1.25;
constexpr double fullTrialSeconds = 2.75;
constexpr double levelSeconds = 8.0;
constexpr double quietSeconds = 4.0;
constexpr double quietSkipSeconds = 0.5;   // the click of starting to be quiet
constexpr double phraseSeconds = 10.0;
constexpr std::size_t drainBlock = 4096;

/// The whole number of samples in `seconds` at `rate`, never above `limit`.
std::size_t samplesFor(double seconds, double rate, std::size_t limit) noexcept {
    double const count = std::floor(seconds * rate);
    // The negated test also catches NaN, and the limit is compared before the cast because
    // converting an out-of-range double to an integer is undefined.
    if (!(count > 0.0)) return 0;
    return count >= static_cast<double>(limit) ? limit : static_cast<std::size_t>(count);
}

}  // namespace

// pendingRecord is built from savedRecord because saved has been moved from by then; this needs
// savedRecord to be declared before pendingRecord in the class.
Calibrator::Calibrator(CalibrationDevice& device, InputProbe& probe, std::optional<Calibration> saved)
    : device(device), probe(probe), savedRecord(std::move(saved)), pendingRecord(savedRecord.value_or(Calibration{})) {}

// Breaks off whatever step is active. The device is told to stop only when that step is
// unfinished; a finished one has already settled the device itself and gone through endStep().
void Calibrator::endRunning() {
    if (current == Step::input && !inputDone) device.stopListening();
    if (current == Step::buffer && !bufferDone) device.endBufferTrials();
    probe.deactivate();
    current = Step::none;
}

void Calibrator::endStep() {
    probe.deactivate();
    current = Step::none;
}

// Returns an error text, or nullopt on success. The previous step is ended before anything is
// checked, so after an error no step is running. Step::none merely ends the current one.
std::optional<std::string> Calibrator::start(Step step, double now, std::string const& input) {
    endRunning();
    startedAt = now;
    lastPoll = now;
    progress = 0.0;
    switch (step) {
    case Step::none:
        return std::nullopt;
    case Step::input: {
        devices = rankInputs(device.inputs());
        // A named input is taken as given, even if it is not in the list; an empty name picks the
        // best-ranked device.
        listenedInput = !input.empty() ? input : devices.empty() ? std::string() : devices.front();
        if (listenedInput.empty()) return "there is no input to listen to";
        std::vector<std::string> names = device.listen(listenedInput);
        if (names.empty()) return "'" + listenedInput + "' could not be opened";
        channels.clear();
        for (std::string& name : names) channels.push_back(Channel{std::move(name)});
        foundChannel.reset();
        inputDone = false;
        break;
    }
    case Step::buffer:
        candidates = bufferCandidates(device.bufferSizes(), device.quickBufferSearch());
        if (candidates.empty()) return "the sound card offers no buffer sizes to try";
        trials.clear();
        chosenSize.reset();
        bufferDone = false;
        break;
    case Step::level:
    case Step::quiet:
        captured.clear();
        // Reserves room for 8 s, 384,000 samples at 48 kHz, so polling rarely has to reallocate.
        // The inner call caps the request at 8 s of 768 kHz, or 6,144,000 samples, however large
        // the reported rate.
        captured.reserve(samplesFor(levelSeconds, device.sampleRate(), samplesFor(levelSeconds, 768000.0, SIZE_MAX)));
        liveDb = -100.0f;
        if (step == Step::level)
            levelReading.reset();
        else
            quietReading.reset();
        // Set before activate(), whose store to active makes the new channel visible to the
        // callback.
        probe.channel = 0;
        break;
    }
    probe.activate();
    current = step;
    if (step == Step::buffer) beginTrial(now);
    return std::nullopt;
}

void Calibrator::stop() { endRunning(); }

// Tries the next untested candidate: the number of trials so far is its index, so there must be
// fewer trials than candidates. start() and pollBuffer() both check this first.
void Calibrator::beginTrial(double now) {
    int const size = candidates[trials.size()];
    trials.push_back(Trial{size, 0, false});
    device.tryBufferSize(size);
    trialStartedAt = now;
    baselineTaken = false;
}

// Returns true whenever a step was active on entry, including the call that completes it, and
// false when there was nothing to do.
bool Calibrator::poll(double now) {
    switch (current) {
    case Step::input:
        return pollInput(now);
    case Step::buffer:
        return pollBuffer(now);
    case Step::level:
    case Step::quiet:
        return pollCapture(now);
    case Step::none:
        break;
    }
    return false;
}

bool Calibrator::pollInput(double now) {
    double const dt = now - lastPoll;
    lastPoll = now;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        Channel& channel = channels[i];
        // takePeak() clears the peak it returns, so each poll sees only what arrived since the
        // last one. Channels the probe keeps no peak for stay at -100 and cannot be found.
        channel.levelDb = i < InputProbe::peakChannels ? levelDb(probe.takePeak(i)) : -100.0f;
        channel.quietestDb = std::min(channel.quietestDb, channel.levelDb);
        // Played means well above the quietest this channel has been: a channel that hums
        // or hisses at a steady level is never taken for the guitar.
        if (channel.levelDb >= -50.0f && channel.levelDb >= channel.quietestDb + 20.0f) channel.activeSeconds += dt;
    }
    progress = std::min((now - startedAt) / inputTimeoutSeconds, 1.0);

    // On a tie the first channel wins, because max_element returns the earliest maximum.
    auto const best = std::max_element(channels.begin(), channels.end(), [](Channel const& a, Channel const& b) {
        return a.activeSeconds < b.activeSeconds;
    });
    // Active time adds up over the whole step and need not be continuous. A channel whose quietest
    // level was -45 dB gains time only at -25 dB or more; one that was at -90 dB needs just the
    // fixed -50 dB.
    if (best != channels.end() && best->activeSeconds >= playedSecondsToFind) {
        int const index = static_cast<int>(best - channels.begin());
        foundChannel = index;
        pendingRecord.input = listenedInput;
        pendingRecord.channel = index;
        inputDone = true;
        device.useInput(listenedInput, index);
        progress = 1.0;
        endStep();
    } else if (now - startedAt >= inputTimeoutSeconds) {
        // Nobody played in time: the step is done, foundChannel stays empty and the pending input
        // is left as it was.
        inputDone = true;
        device.stopListening();
        endStep();
    }
    return true;
}

// Works through the candidates from small to large and keeps the first size whose trial ends
// without dropouts.
bool Calibrator::pollBuffer(double now) {
    bool const quick = device.quickBufferSearch();
    std::uint64_t const total = probe.lateCallbacks.load(std::memory_order_relaxed) +
                                static_cast<std::uint64_t>(std::max<std::int64_t>(device.driverDropouts(), 0));
    Trial& trial = trials.back();
    double const elapsed = now - trialStartedAt;

    // Counts are running totals, so a trial is judged by the growth after the grace: 7 at the
    // baseline and 9 at the end make 2 dropouts.
    if (!baselineTaken && elapsed >= trialGraceSeconds) {
        baselineTaken = true;
        dropoutBaseline = total;
    }
    if (baselineTaken) {
        // A total that went down (the driver's count restarted with a reopened stream)
        // lowers the baseline instead of wrapping round.
        dropoutBaseline = std::min(dropoutBaseline, total);
        trial.dropouts = total - dropoutBaseline;
    }

    double const length = quick ? quickTrialSeconds : fullTrialSeconds;
    double const trialsBefore = static_cast<double>(trials.size() - 1);
    // Halfway through the third of four candidates this gives (0.5 + 2) / 4 = 0.625; a success
    // jumps straight to 1 below.
    progress = std::min((std::min(elapsed / length, 1.0) + trialsBefore) / static_cast<double>(candidates.size()), 1.0);
    if (elapsed < length) return true;

    trial.done = true;
    int choice = trial.size;
    if (trial.dropouts > 0) {
        if (trials.size() < candidates.size()) {
            // Return at once: beginTrial() appends to trials, which may leave the trial reference
            // dangling.
            beginTrial(now);
            return true;
        }
        // Every candidate failed: the next larger size the card offers, untried, or else
        // the largest tried.
        std::vector<int> const all = bufferCandidates(device.bufferSizes(), false);
        auto const larger = std::find_if(all.begin(), all.end(), [&](int size) { return size > trial.size; });
        if (larger != all.end()) choice = *larger;
    }
    chosenSize = choice;
    pendingRecord.bufferSize = choice;
    device.keepBufferSize(choice);
    bufferDone = true;
    progress = 1.0;
    endStep();
    return true;
}

// Moves new samples from the probe's ring into captured until it has caught up, then evaluates the
// recording once the step's time is over. The clock decides the end, not the number of samples.
bool Calibrator::pollCapture(double now) {
    std::array<float, drainBlock> scratch;
    float peak = 0.0f;
    for (;;) {
        // The acquire load pairs with the release store in push(), so all samples below this count
        // are readable.
        std::uint64_t const written = probe.written.load(std::memory_order_acquire);
        std::uint64_t unread = written - probe.read;
        if (unread > InputProbe::ringSize) {
            // The main thread fell behind by more than the ring: the oldest are lost.
            probe.read = written - InputProbe::ringSize;
            // Any value of at least one block would do, because count is capped at drainBlock and
            // the next pass computes unread afresh.
            unread = drainBlock;
        }
        std::size_t const count = static_cast<std::size_t>(std::min<std::uint64_t>(unread, drainBlock));
        if (count == 0) break;
        for (std::size_t i = 0; i < count; ++i) {
            scratch[i] = probe.sampleAt(probe.read + i);
            peak = std::max(peak, std::fabs(scratch[i]));
        }
        probe.read += count;
        captured.insert(captured.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(count));
    }
    liveDb = levelDb(peak);

    double const duration = current == Step::level ? levelSeconds : quietSeconds;
    progress = std::min((now - startedAt) / duration, 1.0);
    if (now - startedAt < duration) return true;

    double const rate = device.sampleRate();
    if (current == Step::level) {
        LevelReading reading = measureLevel(captured);
        // A silent take is still reported through levelReading but leaves the pending trim and the
        // earlier phrase untouched. A usable one resets the guard, which belonged to the old trim.
        if (reading.advice != "silent") {
            pendingRecord.peakDb = reading.peakDb;
            pendingRecord.trimDb = reading.trimDb;
            pendingRecord.guardDb = 0.0f;
            phraseSamples = levellingPhrase(captured, rate, reading.trimDb, phraseSeconds);
        }
        levelReading = std::move(reading);
    } else {
        // The skip is capped at the captured length, so subspan() stays valid even when hardly any
        // samples arrived.
        std::size_t const skip = samplesFor(quietSkipSeconds, rate, captured.size());
        // The trim comes from the pending record, so a level step run beforehand shifts the noise
        // floor and gate; without any trim 0 dB is used.
        QuietReading const reading =
            measureQuiet(std::span<float const>(captured).subspan(skip), rate, pendingRecord.trimDb.value_or(0.0f));
        quietReading = reading;
        pendingRecord.noiseFloorDb = reading.noiseFloorDb;
        pendingRecord.gateDb = reading.gateDb;
        pendingRecord.humHz = reading.humHz;
    }
    // Swapping with an empty vector releases the memory, which clear() would hold on to.
    std::vector<float>().swap(captured);
    progress = 1.0;
    endStep();
    return true;
}

// Keeping copies pending to saved; otherwise the pending changes are dropped. Giving up with
// nothing saved stores a default record, so a saved record exists after either choice.
Calibration Calibrator::finish(bool keep) {
    endRunning();
    if (keep)
        savedRecord = pendingRecord;
    else if (!savedRecord)
        savedRecord = Calibration{};
    pendingRecord = *savedRecord;
    return *savedRecord;
}

// Written to both records, so that a later finish(false) does not bring back an older guard.
void Calibrator::noteGuard(float guardDb) {
    pendingRecord.guardDb = guardDb;
    if (savedRecord) savedRecord->guardDb = guardDb;
}

}  // namespace kv::audio
