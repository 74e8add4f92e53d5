// The riff catcher's side of the recorder: keeping the last seconds played, writing the
// riff as a take on the writer thread, and the catcher's settings.

#include <algorithm>
#include <cmath>
#include <system_error>

#include "TakeFiles.h"
#include "TapCopy.h"
#include "kv/engine/Engine.h"
#include "kv/engine/RecordTap.h"
#include "kv/record/PlayingStart.h"
#include "kv/record/Recorder.h"

namespace kv::record {
namespace {

// Frames copied under one Reading while the riff is written, about 171 ms at 48000. The range is
// walked in such pieces so that neither the lanes nor a Reading must span the whole riff.
constexpr std::uint64_t riffBlockFrames = 8192;
constexpr char const* restartedWhileKept = "the sound card restarted while the riff was being kept";

// Subtraction that stops at zero. Frame positions are unsigned, so 100 less 300 must give 0, not
// wrap to a position far past the ring.
std::uint64_t riffFramesLess(std::uint64_t a, std::uint64_t b) noexcept {
    return a > b ? a - b : 0;
}

/// ⌊seconds × rate⌋ frames, 0 for what is not a positive finite count.
std::uint64_t wholeFrames(double seconds, double rate) noexcept {
    double const frames = std::floor(seconds * rate);
    // Written as a negated test so that NaN is refused along with zero and negatives; converting
    // NaN to an integer would be undefined.
    if (!(frames > 0.0)) return 0;
    constexpr double most = 4611686018427387904.0;  // 2^62, far past any ring
    // The cap keeps the conversion within 64 bits. 0.5 seconds at 48000 give 24000 frames.
    return static_cast<std::uint64_t>(std::min(frames, most));
}

}  // namespace

// Only fixes the range and hands it to the writer thread; the audio is copied later, by
// pumpKeeping. True therefore means accepted, not saved: the outcome appears in lastKeptId or
// catcherErrorText.
bool Recorder::keep(std::optional<double> seconds, std::string& error) {
    if (!settings.on) {
        error = "the riff catcher is off";
        return false;
    }
    // pendingKeep holds a single riff, so a second request is refused until the first is finished.
    if (keepingNow.load(std::memory_order_acquire)) {
        error = "the last riff is still being kept";
        return false;
    }
    auto riff = std::make_unique<Keeping>();
    {
        // Ring, position, rate and inputs are taken within one Reading. The generation is stored
        // with them so that writeKept can notice a restart in between.
        RecordTap::Reading const tap(engine.recordTap());
        RecordTap::View const seen = tap.view();
        std::uint64_t const capacity = seen.ring == nullptr ? 0 : seen.ring->capacity;
        if (capacity == 0) {
            error = "the sound card is not running";
            return false;
        }
        double const rate = tap.sampleRate();
        std::uint64_t const latency = engine.latencySamples();
        // The last dry frame whose processed frame exists already.
        std::uint64_t const to = riffFramesLess(seen.position, latency);
        // Without a request the whole setting is used. A longer request is cut to the setting and
        // a negative one to 0, which ends in the error below.
        double const wanted = std::max(0.0, std::min(settings.seconds, seconds.value_or(settings.seconds)));
        // A second short of the ring's oldest frame, so the writer can copy the riff's
        // start before the audio thread writes over it.
        std::uint64_t const oldest = riffFramesLess(seen.position + wholeFrames(1.0, rate), capacity);
        std::uint64_t const from = std::max(riffFramesLess(to, wholeFrames(wanted, rate)), oldest);
        if (from >= to) {
            error = "nothing has been played yet";
            return false;
        }
        riff->generation = seen.generation;
        riff->from = from;
        riff->to = to;
        riff->latency = latency;
        riff->sampleRate = rate;
        riff->inputs = tap.inputs();
    }
    // Time and rig are taken at the request, not when the writer gets to it, so that they describe
    // the moment the riff was kept.
    riff->created = detail::secondsNow();
    riff->rig = rigOf(engine);
    {
        std::lock_guard const state(stateMutex);
        // The riff and the flag are set together, before wakeWriter, so the woken thread finds the
        // riff waiting.
        pendingKeep = std::move(riff);
        keepingNow.store(true, std::memory_order_release);
        catcherErrorText.clear();
    }
    catcherRevisionCount.fetch_add(1, std::memory_order_acq_rel);
    wakeWriter();
    return true;
}

// Takes the pending riff out under the lock but writes it without, so disk work does not block
// those who read the state. With nothing pending it returns without touching the counters.
void Recorder::pumpKeeping() {
    std::unique_ptr<Keeping> riff;
    {
        std::lock_guard const state(stateMutex);
        riff = std::move(pendingKeep);
    }
    if (!riff) return;
    std::string message;
    std::optional<std::string> const id = writeKept(*riff, message);
    {
        std::lock_guard const state(stateMutex);
        if (id)
            lastKeptId = *id;
        else
            catcherErrorText = message;
        riffId.clear();
        // The flag drops only after the result is stored. Until then keep and setCatcher refuse,
        // so a settings change cannot replace the ring during the copy.
        keepingNow.store(false, std::memory_order_release);
    }
    revisionCount.fetch_add(1, std::memory_order_acq_rel);
    catcherRevisionCount.fetch_add(1, std::memory_order_acq_rel);
}

// Goes over the range twice: first to measure loudness and find where playing starts, then to copy
// from there into the files. No folder is made before the first pass succeeds, so a silent riff
// leaves nothing on disk.
std::optional<std::string> Recorder::writeKept(Keeping const& riff, std::string& error) {
    RecordTap& tap = engine.recordTap();
    double const rate = riff.sampleRate;
    // At least one frame, since the window is a divisor and a loop step below; zero would divide
    // by zero.
    std::uint64_t const window = std::max<std::uint64_t>(1, wholeFrames(0.01, rate));

    // Where playing starts: one RMS value per 10 ms window, from the dry side when there
    // is one, else from the processed side.
    bool const fromDry = riff.inputs > 0;
    // LanePair has two lanes, so further inputs are not measured. With one input only the first
    // lane counts, so the second cannot pull the mean down.
    std::uint64_t const channels = fromDry ? std::min<std::uint64_t>(riff.inputs, 2) : 2;
    // The processed side is read `latency` frames later, so envelope windows count from riff.from
    // on either side.
    std::uint64_t const laneOffset = fromDry ? 0 : riff.latency;
    // A whole number of windows, so that no window is split between two copies. At 48000 the
    // window is 480 and 8192 / 480 gives 17, so the block is 18 × 480 = 8640 frames.
    std::uint64_t const envelopeBlock = window > riffBlockFrames ? window : window * (riffBlockFrames / window + 1);
    detail::LanePair lanes;
    std::vector<float> envelope;
    envelope.reserve(static_cast<std::size_t>((riff.to - riff.from) / window + 1));
    for (std::uint64_t at = riff.from; at < riff.to;) {
        std::uint64_t const frames = std::min(envelopeBlock, riff.to - at);
        detail::TapCopy copy;
        {
            RecordTap::Reading const reading(tap);
            copy = detail::readPair(reading, riff.generation, fromDry ? RecordTap::dryLeft : RecordTap::processedLeft,
                                    at + laneOffset, frames, lanes, options.seams.copied);
        }
        if (copy.restarted) {
            error = restartedWhileKept;
            return std::nullopt;
        }
        for (std::uint64_t w = 0; w < frames; w += window) {
            // The last window may be short; its sum is divided by the frames it really has, or the
            // tail would measure too quiet.
            std::uint64_t const k = std::min(window, frames - w);
            double sum = 0.0;
            for (std::uint64_t c = 0; c < channels; ++c)
                for (std::uint64_t i = 0; i < k; ++i) sum += double(lanes[c][w + i]) * double(lanes[c][w + i]);
            envelope.push_back(static_cast<float>(std::sqrt(sum / double(k * channels))));
        }
        at += frames;
    }
    std::optional<std::size_t> const start = playingStart(envelope);
    if (!start) {
        error = "nothing was played to keep";
        return std::nullopt;
    }

    Take take;
    take.kind = TakeKind::captured;
    take.created = riff.created;
    take.sampleRate = rate;
    take.inputs = static_cast<std::size_t>(riff.inputs);
    take.latency = static_cast<std::size_t>(riff.latency);
    take.rig = riff.rig;
    if (!takesFolder.create(take, error)) return std::nullopt;
    {
        std::lock_guard const state(stateMutex);
        // Names the take being written until pumpKeeping clears it, after success or failure.
        riffId = take.id;
    }
    std::filesystem::path const folder = takesFolder.folderOf(take.id);
    WavWriter dry(options.seams.files);
    WavWriter processed(options.seams.files);
    // Closes both files before removing their folder, since some platforms do not delete open
    // files. An empty message leaves `error` as openWav or save set it.
    auto const fail = [&](std::string message) {
        (void)dry.close();
        (void)processed.close();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        if (!message.empty()) error = std::move(message);
        return std::nullopt;
    };
    // 200 ms before the first window where playing starts, but not before the range.
    std::uint64_t const first =
        std::max(riff.from, riffFramesLess(riff.from + window * *start, wholeFrames(0.2, rate)));
    if ((take.inputs > 0 && !detail::openWav(dry, folder / Takes::diFile, take.inputs, rate, error)) ||
        !detail::openWav(processed, folder / "processed.wav", 2, rate, error))
        return fail("");

    detail::LanePair dryLanes;
    detail::LanePair processedLanes;
    for (std::uint64_t at = first; at < riff.to;) {
        std::uint64_t const frames = std::min(riffBlockFrames, riff.to - at);
        detail::TapCopy dryCopy;
        detail::TapCopy processedCopy;
        {
            RecordTap::Reading const reading(tap);
            dryCopy = detail::readPair(reading, riff.generation, RecordTap::dryLeft, at, frames, dryLanes,
                                       options.seams.copied);
            // The processed side is read `latency` frames later than the dry one, so frame i of
            // both files belongs to the same played moment.
            if (!dryCopy.restarted)
                processedCopy = detail::readPair(reading, riff.generation, RecordTap::processedLeft,
                                                 at + riff.latency, frames, processedLanes, options.seams.copied);
        }
        if (dryCopy.restarted || processedCopy.restarted) return fail(restartedWhileKept);
        // Without inputs the dry file was never opened, and isOpen skips it.
        if ((dry.isOpen() && !detail::writeLanes(dry, dryLanes)) || !detail::writeLanes(processed, processedLanes))
            return fail("the disk refused the riff");
        // The larger loss, not the sum, because both files cover the same frames: losses of 100
        // and 40 add 100.
        take.dropped += std::max(dryCopy.dropped, processedCopy.dropped);
        at += frames;
    }
    // Both are closed before either result is tested; a short-circuited test could leave the
    // second file open.
    bool const dryClosed = dry.close();
    bool const processedClosed = processed.close();
    if (!dryClosed || !processedClosed) return fail("the disk refused the riff");
    take.frames = riff.to - first;
    if (!takesFolder.save(take, error)) return fail("");
    return take.id;
}

// An absent value keeps its present setting, NaN is ignored, and seconds are clamped to the
// permitted range. If nothing changes it returns early, so the ring keeps its audio and the
// counters stay put.
bool Recorder::setCatcher(std::optional<bool> on, std::optional<double> seconds, std::string& error) {
    CatcherSettings wanted = settings;
    if (on) wanted.on = *on;
    if (seconds && !std::isnan(*seconds))
        wanted.seconds = std::clamp(*seconds, CatcherSettings::fewestSeconds, CatcherSettings::mostSeconds);
    if (wanted == settings) return true;
    {
        std::lock_guard const state(stateMutex);
        // A running take and a riff being kept both read the ring that enable would replace, so
        // either one refuses the change.
        if (current) {
            error = "a take is being recorded from the catcher's memory; stop recording first";
            return false;
        }
        if (keepingNow.load(std::memory_order_acquire)) {
            error = "the last riff is still being kept";
            return false;
        }
        settings = wanted;
        // Under the state mutex, so no take starts on the ring being replaced. A new
        // length gives a new, empty ring: the catcher holds again from nothing.
        engine.recordTap().enable(tapSeconds());
    }
    // Written after the lock is released. The result is ignored because the new settings are
    // already in force for this run.
    if (!options.catcherFile.empty()) (void)writeCatcherSettings(options.catcherFile, settings);
    revisionCount.fetch_add(1, std::memory_order_acq_rel);
    catcherRevisionCount.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

}  // namespace kv::record
