// The engine's audio side: one host block cut into spans and pieces, each piece run
// through the whole chain (re-amp input, record tap, input guard, tracks, master gain,
// limiter, bypass, practice sources, tuner mute, meters).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "BlockCopy.h"
#include "kv/base/DenormalGuard.h"
#include "kv/engine/Engine.h"

namespace kv {

using detail::channelSpan;
using detail::copyOrSilence;
using detail::meterBlock;

namespace {

/// Frames [offset, offset + count) of a block, cut to the frames it holds; the channel
/// list stays, so a host input shorter than the output reads as fewer frames, never
/// past its end.
ConstAudioBlock clipped(ConstAudioBlock block, std::uint64_t offset, std::uint64_t count) noexcept {
    // Capping the start first keeps the subtraction below from wrapping. For a block of 256
    // frames, offset 192 and count 128 give 64 frames; offset 300 gives none.
    std::uint64_t const from = std::min(offset, block.frameCount);
    return {block.channelPointers, block.channelCount, block.startFrame + from,
            std::min(count, block.frameCount - from)};
}

/// The events with start <= offset < start + count, rebased to start, at most the
/// scratch list's size; gives how many were copied.
std::uint64_t selectEvents(std::span<MidiEvent const> events, std::uint64_t start, std::uint64_t count,
                           std::span<MidiEvent> into) noexcept {
    std::uint64_t n = 0;
    for (MidiEvent const& event : events) {
        // The first test must come first, as the unsigned subtraction would wrap for an earlier
        // event. With start 64 and count 64, an event at 100 becomes 36, and one at 128 is left
        // for the next stretch.
        if (event.frameOffset < start || event.frameOffset - start >= count) continue;
        // When the list is full, the remaining events of this stretch are dropped.
        if (n == into.size()) break;
        MidiEvent rebased = event;
        rebased.frameOffset = static_cast<std::uint32_t>(event.frameOffset - start);
        into[n++] = rebased;
    }
    return n;
}

}  // namespace

// Moves the average towards the new load by the share of a second the block lasted, so it follows
// over about a second whatever the block size. From 0, a load of 0.5 over 0.01 s gives 0.005. The
// cap at 1 keeps a longer block from overshooting. Only the published copy and the peak are meant
// for other threads; smoothed is a plain float.
void ProcessingTime::add(float load, double seconds) noexcept {
    smoothed += (load - smoothed) * static_cast<float>(std::min(seconds, 1.0));
    published.store(smoothed, std::memory_order_relaxed);
    detail::raiseMax(peak, load);
}

// Inactive tracks are skipped, since a solo flag left on one would otherwise silence every active
// track.
bool Engine::anySolo() const noexcept {
    for (auto const& track : tracks)
        if (track->active.load(std::memory_order_acquire) && track->solo.load(std::memory_order_relaxed))
            return true;
    return false;
}

// Gives the gains to ramp towards, not to apply at once. Solo does not override audible: a soloed
// track that is not audible still gets zero.
std::array<float, 2> Engine::stripTargets(Track const& track, bool soloing) noexcept {
    if (!track.audible.load(std::memory_order_relaxed) ||
        (soloing && !track.solo.load(std::memory_order_relaxed)))
        return {0.0f, 0.0f};
    return {track.outputGains[0].load(std::memory_order_relaxed),
            track.outputGains[1].load(std::memory_order_relaxed)};
}

// The tracks run side by side, not one after another, so the slowest one counts: 64 and 128
// samples give 128. With no active track the answer is 0.
std::uint64_t Engine::latencySamples() const noexcept {
    std::uint64_t latency = 0;
    for (auto const& track : tracks)
        if (track->active.load(std::memory_order_acquire))
            latency = std::max(latency, track->runtime.latencySamples());
    return latency;
}

// Writes plain fields such as each track's smoothed load, so it must not overlap a running audio
// callback.
void Engine::resetAudioSide() noexcept {
    // The next audio thread may be another one (a restarted sound card): it takes the
    // hand-off's side afresh.
    drumHandoff.resetRoles();
    bindings.resetAudioRoles();
    audioEvents.resetProducer();
    ownClock.reset(practiceSettings.clock());
    master.reset();
    guard.prepare(spec.sampleRate);
    for (auto const& track : tracks) track->cpu.smoothed = 0.0f;
}

// Clears what the track chains and the master stage hold from earlier sound. Unlike
// resetAudioSide, it leaves the clock, the bindings and the thread roles alone.
void Engine::resetAudio() noexcept {
    if (!prepared) return;
    for (auto const& track : tracks) track->runtime.resetAudio();
    master.reset();
}

void Engine::process(ConstAudioBlock in, AudioBlock out, std::span<MidiEvent const> midi,
                     Transport const* hostTransport) noexcept {
    // Returns before beginTrainerBlock, so the begin and end calls of the trainer stay paired.
    if (!prepared) {
        for (std::uint64_t c = 0; c < out.channelCount; ++c)
            std::fill_n(out.channel(c), out.frameCount, 0.0f);
        return;
    }
    bool const hosted = hostTransport != nullptr;
    if (practice) practice->beginTrainerBlock(hosted);
    std::uint64_t const frames = out.frameCount;
    // The span length comes first because the engine's own clock is asked for exactly that many
    // frames. Under a host transport it is the whole block, so the loop further down does not run.
    std::uint64_t span = nextSpanFrames(frames, hosted);
    Transport transport =
        hosted ? *hostTransport : ownClock.next(practiceSettings.clock(), spec.sampleRate, span);
    // A new drum pattern becomes current; the hand-off keeps the one before it alive
    // and gives back the one before that for the main thread to free.
    drumHandoff.pickUp([](std::uint64_t, drums::DrumPattern*) noexcept {});
    // Picked once per block, so each span and piece of it plays the same pattern.
    currentDrumPattern = drumHandoff.current(0);
    ownClock.show(transport);
    DenormalGuard denormals;
    // Gets the events of the whole block once, with their offsets still counted from the block's
    // start; the spans below get rebased copies.
    bindings.beginBlock(midi);
    processSpan(in, out, midi, 0, span, transport);
    // Only the engine's own clock is cut at the trainer's tempo steps; each span's
    // transport continues from where the last one ended.
    for (std::uint64_t done = span; done < frames; done += span) {
        // The loop header adds the new span, not the old one, to done. With 512 frames and a tempo
        // step after 200, the second pass starts at 200, sets span to 312 and ends at 512.
        span = nextSpanFrames(frames - done, hosted);
        transport = ownClock.next(practiceSettings.clock(), spec.sampleRate, span);
        ownClock.showTempo(transport.tempoBpm);
        processSpan(in, out, midi, done, span, transport);
    }
    if (practice) practice->endTrainerBlock();
}

// Gives how many frames can run before the trainer's next cut. The lower bound of 1 makes the loop
// in process advance on each pass, and zero frames return early because clamp needs its upper
// bound to be no less than its lower.
std::uint64_t Engine::nextSpanFrames(std::uint64_t frames, bool hostTransport) noexcept {
    if (hostTransport || !practice || frames == 0) return frames;
    return std::clamp<std::uint64_t>(practice->runTrainer(practiceSettings.clock(), frames, spec.sampleRate),
                                     1, frames);
}

// Turns the callback's start and end into a load, busy time over budget: 4 ms busy in a budget of
// 10 ms adds 0.4, weighted by 0.01 s. One callback can report both an overrun and a late start.
void Engine::timeCallback(long long start, long long end, unsigned long frames) noexcept {
    // Written as a negated comparison so that a rate that is not a number is turned away too.
    if (frames == 0 || !(spec.sampleRate > 0.0)) return;
    CallbackStats::Result const result = callbacks.push(start, end, frames, spec.sampleRate);
    double const seconds = static_cast<double>(result.budgetNs) * 1e-9;
    if (seconds > 0.0)
        engineCpu.add(static_cast<float>(static_cast<double>(result.busyNs) * 1e-9 / seconds), seconds);
    if (result.overran)
        audioEvents.push({.kind = diag::RtEvent::callbackOverran,
                          .timeNs = start,
                          .measuredMs = static_cast<double>(result.busyNs) * 1e-6,
                          .expectedMs = static_cast<double>(result.budgetNs) * 1e-6});
    if (result.late)
        audioEvents.push({.kind = diag::RtEvent::callbackLate,
                          .timeNs = start,
                          .measuredMs = static_cast<double>(result.gapNs) * 1e-6,
                          .expectedMs = static_cast<double>(result.expectedNs) * 1e-6});
}

void Engine::processSpan(ConstAudioBlock in, AudioBlock out, std::span<MidiEvent const> midi,
                         std::uint64_t start, std::uint64_t count, Transport const& transport) noexcept {
    // The start must lie inside the block before it is subtracted from the frame count on the next
    // line.
    if (count == 0 || start >= out.frameCount) return;
    count = std::min(count, out.frameCount - start);
    ConstAudioBlock const spanIn = clipped(in, start, count);
    AudioBlock const spanOut = out.subBlock(start, count);
    std::span<MidiEvent const> events = midi;
    // A span covering the whole block uses the host's list as it is, without a copy and without
    // the scratch list's limit on the number of events.
    if (start != 0 || count != out.frameCount)
        events = std::span<MidiEvent const>(spanMidi.data(), selectEvents(midi, start, count, spanMidi));

    // At least one frame, or the loop below would never advance when maxBlockFrames is 0.
    std::uint64_t const pieceFrames = std::max<std::uint64_t>(1, spec.maxBlockFrames);
    for (std::uint64_t o = 0; o < count; o += pieceFrames) {
        std::uint64_t const n = std::min(pieceFrames, count - o);
        // Offsets are rebased a second time, now to the piece. This needs its own scratch list:
        // events may point into spanMidi, and later pieces still read from it.
        std::span<MidiEvent const> const pieceEvents(pieceMidi.data(), selectEvents(events, o, n, pieceMidi));
        // Each piece is worked out from the span's transport, not from the piece before, so
        // rounding does not add up. At 120 bpm and 48000 Hz, a piece starting at frame 512 lies
        // about 0.0213 beats further on.
        Transport piece = transport;
        piece.samplePosition += static_cast<std::int64_t>(o);
        if (spec.sampleRate > 0.0)
            piece.beatPosition += transport.tempoBpm / 60.0 * static_cast<double>(o) / spec.sampleRate;
        processPiece(clipped(spanIn, o, n), spanOut.subBlock(o, n), pieceEvents, piece);
    }
}

void Engine::processPiece(ConstAudioBlock in, AudioBlock out, std::span<MidiEvent const> midi,
                          Transport const& transport) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    std::uint64_t const frames = out.frameCount;
    if (practice) practice->beginPiece();
    in = reampInput(in, frames);
    // From here on the input is what reampInput gave, so the tap, the dry copy, the meter and the
    // guard all get the take when it is routed to the input.
    tap.pushInput(in);
    // Read once per piece, so all tracks mix by the same answer even if a solo flag changes
    // meanwhile.
    bool const soloing = anySolo();

    // The dry copy for bypass is taken before anything writes the output, which the
    // host may have given as the same memory as the input.
    master.keepDry(in, out.channelCount, frames);

    if (practiceSettings.isPeakOn())
        for (std::uint64_t c = 0; c < in.channelCount; ++c)
            practiceSettings.raisePeak(detail::peakOf(channelSpan(in, c)));
    meterBlock(engineInputMeter, in);
    // The guard listens to the first channel only, and its gain is applied in processTrack to each
    // track's own copy. The tap and the dry copy above are therefore not turned down by it.
    float const guardGain =
        guard.process(in.channelCount > 0 ? channelSpan(in, 0) : std::span<float const>());

    // Every track's input is copied before the output is cleared (in-place hosts).
    for (auto const& slot : tracks) {
        Track& track = *slot;
        if (!track.active.load(std::memory_order_acquire)) continue;
        std::uint64_t const n = std::min(track.inputBuffer.frameCount(), frames);
        bool const instrument = track.instrumentInput.load(relaxed);
        for (std::uint64_t side = 0; side < 2; ++side) {
            // An instrument track gets channel -1, which stands for silence, so its chain is
            // driven by MIDI alone.
            std::int64_t const channel = instrument ? -1 : track.inputChannels[side].load(relaxed);
            copyOrSilence(track.inputBuffer.channel(side), in, channel, n);
        }
    }

    // Cleared because the tracks add to the output instead of overwriting it.
    for (std::uint64_t c = 0; c < out.channelCount; ++c) std::fill_n(out.channel(c), frames, 0.0f);
    for (auto const& slot : tracks)
        if (slot->active.load(std::memory_order_acquire))
            processTrack(*slot, in, out, midi, transport, guardGain, soloing);

    master.finish(out);

    // The recording holds the rig's sound alone: the practice sources come after it.
    tap.pushProcessed(out);
    addPracticeOutput(out, transport);

    master.muteForTuner(out);
    // Reference tones stay audible while the tuner mutes the rest.
    if (practice) {
        practice->addDrone(out);
        practice->addNotes(out);
    }

    // Comes last, so the reading covers the practice sources and the reference tones as well as
    // the rig.
    master.measure(out);
}

// Gives the input back untouched unless the take is routed to the input. Otherwise the input is
// copied into the engine's own buffers and the take mixed in there, as the host's input may not be
// written.
ConstAudioBlock Engine::reampInput(ConstAudioBlock in, std::uint64_t frames) noexcept {
    if (!practice || practice->takeRoute() != PracticeSources::TakeRoute::input) return in;
    // Without a host input the take still reaches the tracks, over one silent channel.
    std::uint64_t const channels = in.channelCount == 0 ? 1 : std::min(in.channelCount, reamp.channelCount());
    // The result can be shorter than the piece when the buffers are, so readers must go by its own
    // frame count.
    std::uint64_t const n = std::min(reamp.frameCount(), frames);
    for (std::uint64_t c = 0; c < channels; ++c)
        copyOrSilence(reamp.channel(c), in, in.channelCount == 0 ? -1 : static_cast<std::int64_t>(c), n);
    AudioBlock const copy{reamp.channels.data(), channels, 0, n};
    practice->mixTake(copy);
    return copy;
}

void Engine::addPracticeOutput(AudioBlock out, Transport const& transport) noexcept {
    if (!practice) return;
    constexpr auto relaxed = std::memory_order_relaxed;
    MetronomeSettings const& metronomeSettings = practiceSettings.metronome();
    DrumSettings const& drumSettings = practiceSettings.drums();
    bool const metronomeOn = metronomeSettings.on.load(relaxed);
    bool const drumsOn = drumSettings.on.load(relaxed);
    // The drums alone still get the count-in clicks: the limit then stops the click at
    // beat 0, where the groove starts.
    PracticeSources::Click const click{.enabled = metronomeOn || drumsOn,
                                       .volume = metronomeSettings.volume.load(relaxed),
                                       .subdivision = metronomeSettings.subdivision.load(relaxed),
                                       .accent = metronomeSettings.accent.load(relaxed),
                                       .limitBeats = metronomeOn ? 1e300 : 0.0};
    practice->addClick(out, transport, click);
    // Called with drums off too, with the switch passed along; the pattern is the one process
    // picked for this block.
    practice->addDrums(out, transport, currentDrumPattern, drumSettings, drumsOn);
    practice->addBacking(out, transport);
    // The other route, to the input, is mixed in by reampInput before the tracks; this one joins
    // after the chain and the recording tap.
    if (practice->takeRoute() == PracticeSources::TakeRoute::output) practice->mixTake(out);
}

// The input block is left unnamed on purpose of safety in order: it may share memory with the
// output, which processPiece has already cleared. The track reads the copy in inputBuffer instead.
void Engine::processTrack(Track& track, ConstAudioBlock, AudioBlock out, std::span<MidiEvent const> midi,
                          Transport const& transport, float guardGain, bool soloing) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    std::uint64_t const frames = out.frameCount;
    // Read once, so a watch switched on halfway through cannot measure from a start that was never
    // taken. The clock is not read while nobody watches.
    bool const timed = trackCpuWatch.load(relaxed);
    auto const started = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};

    std::uint64_t const n = std::min(track.inputBuffer.frameCount(), frames);
    // The track's gain and the guard's share one ramp, so a sudden change of either is smoothed.
    float const inputGain = track.inputGain.load(relaxed) * guardGain;
    for (std::uint64_t side = 0; side < 2; ++side) {
        // The ramps at 0 and 1 belong to the output sides and those at 2 and 3 to the input sides.
        LinearRamp& ramp = track.stripRamps[2 + side];
        ramp.retarget(inputGain);
        float* channel = track.inputBuffer.channel(side);
        applyRamp(ramp, &channel, 1, 0, n);
    }
    ConstAudioBlock const input = std::as_const(track.inputBuffer).block().subBlock(0, n);
    meterBlock(track.inputMeter, input);
    // The pitch tap takes the first side after the gains and before the chain, so effects do not
    // colour what it hears.
    if (track.pitchTap.isOn()) track.pitchTap.push({track.inputBuffer.channel(0), n});

    std::span<MidiEvent const> events = midi;
    // A wanted channel of 0 means no filter, and the piece's events go through uncopied.
    if (std::int32_t const wanted = track.midiChannel.load(relaxed); wanted != 0) {
        std::uint64_t kept = 0;
        for (MidiEvent const& event : midi) {
            if (kept == track.midiScratch.size()) break;
            std::int32_t const channel = event.channelNumber();
            // Events whose own channel number is 0 pass whatever channel the track wants.
            if (channel == 0 || channel == wanted) track.midiScratch[kept++] = event;
        }
        events = std::span<MidiEvent const>(track.midiScratch.data(), kept);
    }

    std::uint64_t const m = std::min(track.outputBuffer.frameCount(), frames);
    AudioBlock const output = track.outputBuffer.block().subBlock(0, m);
    // Runs for silenced tracks too, as mute and solo act only on the gains after it. The chain
    // keeps its state moving, so a track brought back does not start from old sound.
    track.runtime.process(input, output, events, transport);

    std::array<float, 2> const targets = stripTargets(track, soloing);
    // A chain with one output channel uses only the first side's gain.
    for (std::uint64_t side = 0; side < 2 && side < output.channelCount; ++side) {
        LinearRamp& ramp = track.stripRamps[side];
        ramp.retarget(targets[side]);
        float* channel = output.channel(side);
        applyRamp(ramp, &channel, 1, 0, m);
    }
    meterBlock(track.outputMeter, output);

    if (out.channelCount > 0) {
        std::uint64_t const trackChannels = output.channelCount;
        if (trackChannels == 1) {
            // A single track channel is added to each output channel at full level.
            for (std::uint64_t c = 0; c < out.channelCount; ++c)
                for (std::uint64_t j = 0; j < m; ++j) out.channel(c)[j] += output.channel(0)[j];
        } else if (out.channelCount == 1) {
            // Folding down to one channel takes the average: two channels are scaled by 0.5 each,
            // so equal sides keep their level instead of doubling.
            float const scale = 1.0f / static_cast<float>(trackChannels);
            for (std::uint64_t c = 0; c < trackChannels; ++c)
                for (std::uint64_t j = 0; j < m; ++j) out.channel(0)[j] += output.channel(c)[j] * scale;
        } else {
            // Channels pair up by index. Output channels beyond the track's get nothing from it,
            // and track channels beyond the output's are dropped.
            for (std::uint64_t c = 0; c < std::min(trackChannels, out.channelCount); ++c)
                for (std::uint64_t j = 0; j < m; ++j) out.channel(c)[j] += output.channel(c)[j];
        }
    }

    if (timed && spec.sampleRate > 0.0 && frames > 0) {
        // The time the piece lasts as sound is the budget: 480 frames at 48000 Hz last 10 ms, so 1
        // ms of work is a load of 0.1.
        double const seconds = static_cast<double>(frames) / spec.sampleRate;
        double const spent =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        track.cpu.add(static_cast<float>(spent / seconds), seconds);
    }
}

}  // namespace kv
