/*
 * Records the input into a loop, plays it back beside the live signal, and lets further layers be
 * recorded on top. A state machine drives it: handlePresses turns button counts into state changes
 * at the start of a block, and process then records, plays or overdubs frame by frame. Overdubs go
 * to separate lanes whose frames are tagged with a layer number, so the newest layer can be hidden
 * and restored until another starts. Without memory from useMemory the input just passes through;
 * prepare drops the memory, so useMemory has to follow it.
 */
#include "kv/modules/utility/Looper.h"

#include <algorithm>
#include <cmath>

#include "kv/dsp/Decibels.h"
#include "kv/module/BuiltInModules.h"
#include "kv/modules/FiniteInput.h"
#include "kv/modules/PolarityRamp.h"

namespace kv::modules {
namespace {

constexpr std::array<std::string_view, 5> looperTags{"looper", "loop", "overdub", "layer", "practice"};
// Repeated Record presses switch overdubbing on and off, so four in a block start at most two
// layers. The layer-number argument at sweepBlocks rests on that.
constexpr std::uint32_t maxPressesPerBlock = 4;
constexpr double shortestLoopSeconds = 0.05;
constexpr double fadeSeconds = 0.005;
// One slot for each 16-bit layer number; 0 is reserved for frames without an overdub.
constexpr std::size_t layerNumbers = 65536;

// Closed layers are folded into the base lanes by a sweep that visits the whole memory
// within this many blocks. A layer number comes round again only after 65535 new
// layers, which take at least twice as many blocks (a block starts at most two), so
// no frame still carries a number when it is given to a new layer: an old frame can
// never pass for part of the open layer.
constexpr std::uint64_t sweepBlocks = 16384;

// Rounds to an index from 0 to 4, so 2.6 gives 3 and 9 gives 4. The negated test also sends NaN to
// 0. The tables indexed with it need five entries.
std::size_t choiceOf(Param const& param) noexcept {
    float const value = param.get();
    if (!(value > 0.0f)) return 0;
    return static_cast<std::size_t>(std::min(std::lround(value), 4L));
}

std::uint16_t nextLayer(std::uint16_t layer) noexcept {
    return layer == 65535 ? 1 : static_cast<std::uint16_t>(layer + 1);
}

}  // namespace

// read fills its output in this order: one state, two loop times, then the playhead and a low and
// high value for each of 200 columns, 401 in all.
std::array<ReadingSpec, 3> const Looper::readingSpecs{{
    {.id = "state",
     .name = "State",
     .kind = ReadingKind::state,
     .min = 0,
     .max = 5,
     .count = 1,
     .choices = states},
    {.id = "position",
     .name = "Loop",
     .kind = ReadingKind::progress,
     .unit = ParamUnit::seconds,
     .min = 0,
     .max = 300,
     .count = 2},
    {.id = "wave",
     .name = "Waveform",
     .kind = ReadingKind::waveform,
     .unit = ParamUnit::percent,
     .min = -100,
     .max = 100,
     .count = 401},
}};

std::array<ModuleCommand, 6> const Looper::commandList{{
    {"looper.record", "Record", "record"},
    {"looper.play", "Play/Stop", "play"},
    {"looper.stop", "Stop", "stop"},
    {"looper.undo", "Undo", "undo"},
    {"looper.redo", "Redo", "redo"},
    {"looper.clear", "Clear", "clear"},
}};

ModuleInfo const Looper::info{
    .id = "core.utility.looper",
    .name = "Looper",
    .category = "utility",
    .tags = looperTags,
    .description = "Records a phrase and plays it round, with layers on top.",
    .inputChannels = 2,
    .outputChannels = 2,
    .face = "faces/looper.gear.json",
    .readingSpecs = readingSpecs,
    .commandList = commandList,
    .heldAudio = "Loop",
};

std::uint64_t Looper::memoryWanted(Params const& params, ProcessSpec const& spec) {
    return static_cast<std::uint64_t>(std::ceil(memorySeconds[choiceOf(params.memory)] * spec.sampleRate));
}

// The caller owns the result; useMemory keeps a bare pointer, so the memory must outlive its use
// here. The zeroed tags match the layer counter, which useMemory sets back to 0.
std::unique_ptr<Looper::Memory> Looper::makeMemory(std::uint64_t frames, ProcessSpec const&) {
    auto memory = std::make_unique<Memory>();
    memory->frames = frames;
    memory->left.assign(frames, 0.0f);
    memory->right.assign(frames, 0.0f);
    memory->overdubLeft.assign(frames, 0.0f);
    memory->overdubRight.assign(frames, 0.0f);
    memory->layerOf.assign(frames, 0);
    memory->layerKept.assign(layerNumbers, 0);
    return memory;
}

void Looper::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    memory = nullptr;
    memoryFrames = 0;
    // The change per frame for a 5 ms fade: 1 / 240 at 48000 Hz.
    fadeStep = static_cast<float>(1.0 / (fadeSeconds * sampleRate));
    state = empty;
    recorded = target = loopLength = 0;
    position = 0.0;
    layer = 0;
    layerOpen = layerUndone = false;
    sweepFrame = 0;
    clearWave(0);
    heldLength.store(0, std::memory_order_relaxed);
    // A copy under way is handed back marked as changed, so that whoever asked for it does not
    // wait for frames that will not come.
    if (copying != nullptr) {
        copying->changed = true;
        finishCopy();
    }
    playLevel = overdubLevel = 0.0f;
    Param const* triggers[] = {&params.record, &params.play, &params.stop,
                               &params.undo,   &params.redo, &params.clear};
    // Taking the present counts as seen keeps earlier presses from firing in the first block.
    for (std::size_t k = 0; k < seenPresses.size(); ++k)
        seenPresses[k] = static_cast<std::uint32_t>(triggers[k]->pressCount());
}

void Looper::useMemory(Memory* next) noexcept {
    memory = next;
    memoryFrames = next != nullptr ? next->frames : 0;
    state = empty;
    playLevel = overdubLevel = 0.0f;
    recorded = target = loopLength = 0;
    position = 0.0;
    layer = 0;
    layerOpen = layerUndone = false;
    sweepFrame = 0;
    ++generation;
    clearWave(0);
    if (copying != nullptr) {
        copying->changed = true;
        finishCopy();
    }
}

// Keeps a finished loop and rewinds it; a first pass in progress is dropped, since startRecording
// has set loopLength to 0.
void Looper::reset() noexcept {
    if (state == playing || state == overdubbing)
        state = stopped;
    else if (state == waiting || state == recording)
        state = loopLength > 0 ? stopped : empty;
    playLevel = overdubLevel = 0.0f;
    position = 0.0;
    Param const* triggers[] = {&params.record, &params.play, &params.stop,
                               &params.undo,   &params.redo, &params.clear};
    for (std::size_t k = 0; k < seenPresses.size(); ++k)
        seenPresses[k] = static_cast<std::uint32_t>(triggers[k]->pressCount());
}

// Frames in the chosen number of bars, or 0 for no fixed length. Four bars of 4/4 at 120 BPM and
// 48000 Hz give 4 * 4 * 60 / 120 * 48000 = 384000.
std::uint64_t Looper::barTarget(Transport const& transport) const noexcept {
    std::uint32_t const bars = lengthBars[choiceOf(params.length)];
    if (bars == 0 || !(transport.tempoBpm > 0.0)) return 0;
    // A host may send any signature; a denominator of 0 counts as quarter notes.
    double const beatsPerBar = transport.denominator > 0
                                   ? static_cast<double>(transport.numerator) * 4.0 / transport.denominator
                                   : 4.0;
    double const frames = bars * beatsPerBar * 60.0 / transport.tempoBpm * sampleRate;
    // Catches infinity and NaN before llround, which cannot represent them.
    if (!(frames < 9.0e18)) return memoryFrames;
    // At least 1, because 0 would mean no fixed length.
    auto const result = static_cast<std::uint64_t>(std::max<long long>(std::llround(frames), 1));
    return std::min(result, memoryFrames);
}

// Offset in this block at which the next bar begins, or frames when it lies beyond the block, an
// index the loop in process never reaches. At beat 7.5 in 4/4, 120 BPM and 48000 Hz the wait is
// 0.5 beats, or 12000 frames.
std::uint64_t Looper::nextBarIn(Transport const& transport, std::uint64_t frames) const noexcept {
    if (!transport.playing || !(transport.tempoBpm > 0.0)) return 0;
    double const beatsPerBar = transport.denominator >= 1
                                   ? static_cast<double>(transport.numerator) * 4.0 / transport.denominator
                                   : 4.0;
    if (!(beatsPerBar > 0.0)) return 0;
    double const beat = transport.beatPosition;
    // The 1e-9 treats a beat a hair past a bar line as on it, instead of waiting a whole bar more.
    double const wait = std::round((std::ceil(beat / beatsPerBar - 1e-9) * beatsPerBar - beat) * 60.0 /
                                   transport.tempoBpm * sampleRate);
    if (!(wait > 0.0)) return 0;  // NaN too: start at once
    return wait >= static_cast<double>(frames) ? frames : static_cast<std::uint64_t>(wait);
}

// target must be set before this, as it scales the waveform. Tags from an old loop need no
// clearing here: process writes tag 0 with each frame it records.
void Looper::startRecording() noexcept {
    state = recording;
    recorded = loopLength = 0;
    playLevel = overdubLevel = 0.0f;
    layerOpen = layerUndone = false;
    ++generation;
    clearWave(target > 0 ? target : memoryFrames);
}

void Looper::closeLoop() noexcept {
    ++generation;
    // A pass under 50 ms, 2400 frames at 48000 Hz, is thrown away.
    if (static_cast<double>(recorded) < shortestLoopSeconds * sampleRate) {
        state = empty;
        recorded = 0;
        return;
    }
    loopLength = recorded;
    if (waveLength != loopLength) clearWave(loopLength);
    // Rounded, not cut: 1 / fadeStep in float falls a hair short of the 5 ms frames.
    auto const fadeFrames = static_cast<std::uint64_t>(std::llround(1.0 / fadeStep));
    // Fading both ends to zero removes the step where the loop wraps. With m = 240 the gain is 0
    // on the first and last frames and 0.5 at 120 frames in; the limit of a quarter of the loop
    // keeps the two fades apart.
    std::uint64_t const m = std::min(loopLength / 4, fadeFrames);
    for (std::uint64_t j = 0; j < m; ++j) {
        float const g = static_cast<float>(j) / static_cast<float>(m);
        memory->left[j] *= g;
        memory->right[j] *= g;
        memory->left[loopLength - 1 - j] *= g;
        memory->right[loopLength - 1 - j] *= g;
    }
    position = 0.0;
    playLevel = 1.0f;
    state = playing;
}

void Looper::startOverdub() noexcept {
    // The verdict on the previous layer is stored before its number is left behind; from here on
    // undo and redo reach the new layer alone.
    if (layerOpen) memory->layerKept[layer] = layerUndone ? 0 : 1;
    layer = nextLayer(layer);
    memory->layerKept[layer] = 0;
    layerOpen = true;
    layerUndone = false;
    state = overdubbing;
}

void Looper::handlePresses(Transport const& transport) noexcept {
    Param const* triggers[] = {&params.clear,  &params.undo, &params.redo,
                               &params.record, &params.play, &params.stop};
    // seenPresses keeps the order record, play, stop, undo, redo, clear.
    constexpr std::size_t seenIndex[] = {5, 3, 4, 0, 1, 2};
    std::uint32_t presses[6];
    for (std::size_t k = 0; k < 6; ++k) {
        auto const count = static_cast<std::uint32_t>(triggers[k]->pressCount());
        // Unsigned subtraction survives a wrapped counter. Presses above the cap are dropped,
        // since the full count is stored as seen.
        presses[k] = std::min(count - seenPresses[seenIndex[k]], maxPressesPerBlock);
        seenPresses[seenIndex[k]] = count;
    }
    bool const mayWaitForBar = lengthBars[choiceOf(params.length)] > 0 && transport.tempoBpm > 0.0;

    // loopLength is left as it is: process needs it to fade the loop out and zeroes it afterwards.
    if (std::uint32_t const n = presses[0]; n > 0) {
        state = empty;
        recorded = 0;
        layerOpen = layerUndone = false;
        generation += n;
    }
    if (std::uint32_t const n = presses[1]; n > 0) {
        for (std::uint32_t k = 0; k < n; ++k) {
            switch (state) {
                case waiting:
                case recording:
                    state = empty;
                    recorded = 0;
                    break;
                case playing:
                case stopped:
                    if (layerOpen) layerUndone = true;
                    break;
                case overdubbing:
                    // The layer is hidden at once, while its recording level still fades out into
                    // it.
                    state = playing;
                    layerUndone = true;
                    break;
                default:
                    break;
            }
        }
        generation += n;
    }
    if (std::uint32_t const n = presses[2]; n > 0 && layerOpen && state != overdubbing) {
        layerUndone = false;
        generation += n;
    }
    // Record and Play/Stop act alike while waiting, on a first pass and when stopped.
    auto pressedAlike = [this]() noexcept {
        switch (state) {
            case waiting:
                state = empty;
                return true;
            case recording:
                // With a fixed length the press is swallowed and the pass runs on to its target.
                if (target == 0) closeLoop();
                return true;
            case stopped:
                // A loop still fading out resumes where it is; a silent one starts from the top.
                if (playLevel <= 0.0f) position = 0.0;
                state = playing;
                return true;
            default:
                return false;
        }
    };
    for (std::uint32_t k = 0; k < presses[3]; ++k) {  // record
        if (pressedAlike()) continue;
        if (state == empty) {
            target = barTarget(transport);
            if (mayWaitForBar && transport.playing)
                state = waiting;
            else
                startRecording();
        } else if (state == playing) {
            startOverdub();
        } else if (state == overdubbing) {
            state = playing;
        }
    }
    for (std::uint32_t k = 0; k < presses[4]; ++k) {  // play
        if (pressedAlike()) continue;
        if (state == playing || state == overdubbing) state = stopped;
    }
    for (std::uint32_t k = 0; k < presses[5]; ++k) {  // stop
        switch (state) {
            case waiting:
                state = empty;
                break;
            case recording:
                // Stopping a fixed-length pass discards it; a free one becomes a loop that stays
                // silent, unless closeLoop found it too short.
                if (target > 0) {
                    state = empty;
                    recorded = 0;
                } else {
                    closeLoop();
                    if (state == playing) {
                        state = stopped;
                        playLevel = 0.0f;
                    }
                }
                break;
            case playing:
            case overdubbing:
                state = stopped;
                break;
            default:
                break;
        }
    }
}

// A frame sounds its overdub according to its tag: 0 has none, the open layer follows the undo
// flag, and a closed layer follows the verdict stored by startOverdub.
bool Looper::overdubHeard(std::uint64_t frame) const noexcept {
    std::uint16_t const tag = memory->layerOf[frame];
    if (tag == 0) return false;
    if (tag == layer && layerOpen) return !layerUndone;
    return memory->layerKept[tag] == 1;
}

float Looper::sampleAt(int channel, std::uint64_t frame) const noexcept {
    bool const heard = overdubHeard(frame);
    if (channel == 0) return memory->left[frame] + (heard ? memory->overdubLeft[frame] : 0.0f);
    return memory->right[frame] + (heard ? memory->overdubRight[frame] : 0.0f);
}

// Prepares a frame for writing by the current layer. An older kept overdub is folded into the base
// first, so base 0.2 with overdub 0.1 becomes base 0.3 with overdub 0 and sounds the same; an
// undone one is lost.
void Looper::claim(std::uint64_t frame) noexcept {
    std::uint16_t const tag = memory->layerOf[frame];
    if (tag == layer) return;
    if (tag != 0 && memory->layerKept[tag] == 1) {
        memory->left[frame] += memory->overdubLeft[frame];
        memory->right[frame] += memory->overdubRight[frame];
    }
    memory->overdubLeft[frame] = memory->overdubRight[frame] = 0.0f;
    memory->layerOf[frame] = layer;
}

void Looper::sweepLayers() noexcept {
    if (loopLength == 0 || layer == 0) return;  // no layer was ever started
    // Rounded up so the sweep covers the memory in time: 300 s at 48000 Hz is 14400000 frames, or
    // 879 per block.
    std::uint64_t const chunk = (memoryFrames + sweepBlocks - 1) / sweepBlocks;
    for (std::uint64_t k = 0; k < chunk; ++k) {
        if (sweepFrame >= loopLength) sweepFrame = 0;
        std::uint64_t const j = sweepFrame++;
        std::uint16_t const tag = memory->layerOf[j];
        // The open layer is left alone because undo and redo can still change it.
        if (tag == 0 || (tag == layer && layerOpen)) continue;
        // A closed layer: what it adds is settled, so fold it now; the heard value stays.
        if (memory->layerKept[tag] == 1) {
            memory->left[j] += memory->overdubLeft[j];
            memory->right[j] += memory->overdubRight[j];
        }
        memory->overdubLeft[j] = memory->overdubRight[j] = 0.0f;
        memory->layerOf[j] = 0;
    }
}

void Looper::passThrough(ProcessContext& context) noexcept {
    ConstAudioBlock const input = context.input;
    AudioBlock const output = context.output;
    for (std::uint64_t c = 0; c < output.channelCount; ++c) {
        float* out = output.channel(c);
        if (input.channelCount == 0) {
            std::fill_n(out, output.frameCount, 0.0f);
        } else {
            // Extra outputs repeat the last input channel.
            float const* in = input.channel(std::min(c, input.channelCount - 1));
            std::transform(in, in + output.frameCount, out, finiteOrZero);
        }
    }
}

void Looper::process(ProcessContext& context) noexcept {
    if (memory == nullptr || memoryFrames == 0) {
        passThrough(context);
        return;
    }
    handlePresses(context.transport);

    ConstAudioBlock const input = context.input;
    AudioBlock const output = context.output;
    std::uint64_t const frames = output.frameCount;
    // Worked out after handlePresses, which may just have entered waiting.
    std::uint64_t const start = state == waiting ? nextBarIn(context.transport, frames) : 0;
    double const speed = params.half.get() >= 0.5f ? 0.5 : 1.0;
    double const step = params.reverse.get() >= 0.5f ? -speed : speed;
    float const* inLeft = input.channelCount > 0 ? input.channel(0) : nullptr;
    float const* inRight = input.channelCount > 1 ? input.channel(1) : inLeft;
    float* outLeft = output.channelCount > 0 ? output.channel(0) : nullptr;
    float* outRight = output.channelCount > 1 ? output.channel(1) : nullptr;
    float lastLevel = NAN;
    float gain = 1.0f;

    for (std::uint64_t i = 0; i < frames; ++i) {
        float const inL = inLeft != nullptr ? finiteOrZero(inLeft[i]) : 0.0f;
        float const inR = inRight != nullptr ? finiteOrZero(inRight[i]) : 0.0f;
        if (float const level = params.level.ramp.next(); level != lastLevel) {
            lastLevel = level;
            gain = dsp::dbToGain(level);
        }
        if (state == waiting && i >= start) startRecording();

        // Remembered because closeLoop may change state below; the frame that ends the pass is
        // then not also played.
        std::uint8_t const sampleState = state;
        if (sampleState == recording) {
            memory->left[recorded] = inL;
            memory->right[recorded] = inR;
            memory->layerOf[recorded] = 0;
            widen(columnOf(recorded), inL, inR);
            ++recorded;
            if ((target > 0 && recorded >= target) || recorded >= memoryFrames) closeLoop();
        }

        if (state == playing || state == overdubbing) {
            playLevel = std::min(playLevel + fadeStep, 1.0f);
            overdubLevel = state == overdubbing ? std::min(overdubLevel + fadeStep, 1.0f)
                                                : std::max(overdubLevel - fadeStep, 0.0f);
        } else {
            // Playback goes on after a stop or clear until this level reaches 0.
            playLevel = std::max(playLevel - fadeStep, 0.0f);
            overdubLevel = std::max(overdubLevel - fadeStep, 0.0f);
        }

        float loopL = 0.0f, loopR = 0.0f;
        if (sampleState != recording && loopLength > 0 && (playLevel > 0.0f || overdubLevel > 0.0f)) {
            auto const d = std::min(static_cast<std::uint64_t>(position), loopLength - 1);
            std::uint64_t const e = d + 1 == loopLength ? 0 : d + 1;
            auto const f = static_cast<float>(position - static_cast<double>(d));
            // Read before the input is added below, so the loop output for this frame does not
            // contain the input being added now.
            float const dL = sampleAt(0, d), dR = sampleAt(1, d);
            float const eL = sampleAt(0, e), eR = sampleAt(1, e);
            if (overdubLevel > 0.0f) {
                claim(d);
                claim(e);
                // At half speed neighbouring steps overlap on a frame, hence the speed factor.
                // Frame 10 gets 0.5 * 0.5 at positions 9.5 and 10.5 and 0.5 * 1 at 10.0, which
                // adds up to 1.
                float const amount = overdubLevel * static_cast<float>(speed);
                memory->overdubLeft[d] += inL * amount * (1.0f - f);
                memory->overdubRight[d] += inR * amount * (1.0f - f);
                memory->overdubLeft[e] += inL * amount * f;
                memory->overdubRight[e] += inR * amount * f;
                widen(columnOf(d), sampleAt(0, d), sampleAt(1, d));
            }
            position += step;
            auto const length = static_cast<double>(loopLength);
            if (position >= length)
                position -= length;
            else if (position < 0.0)
                position += length;
            // A tiny negative position plus length can round to length itself, one past the last
            // frame.
            if (!(position >= 0.0 && position < length)) position = 0.0;  // a rounding edge
            loopL = (dL + (eL - dL) * f) * playLevel;
            loopR = (dR + (eR - dR) * f) * playLevel;
        } else {
            // The rewind and the end of a cleared loop wait here until both levels have reached 0.
            if (state == stopped || state == empty) position = 0.0;
            if (state == empty) loopLength = 0;
        }

        if (outRight != nullptr) {
            outLeft[i] = inL + loopL * gain;
            outRight[i] = inR + loopR * gain;
        } else if (outLeft != nullptr) {
            // A mono output gets the mean of the two loop sides.
            outLeft[i] = inL + (loopL + loopR) * gain * 0.5f;
        }
    }

    // Folding leaves the heard value as it was, so a copy spread over several blocks stays
    // consistent.
    sweepLayers();
    heldLength.store(loopLength, std::memory_order_relaxed);
    copyOut(frames);
    updateWave(frames);
    showReadings();
}

// The readings are separate relaxed atomics, so a reader may see values from two different blocks.
void Looper::showReadings() noexcept {
    auto const rate = static_cast<float>(sampleRate);
    float shown = 0.0f, length = 0.0f;
    switch (state) {
        case empty:
            break;
        case waiting:
            length = static_cast<float>(target) / rate;
            break;
        case recording:
            shown = static_cast<float>(recorded) / rate;
            length = static_cast<float>(target > 0 ? target : memoryFrames) / rate;
            break;
        default:
            shown = static_cast<float>(position) / rate;
            length = static_cast<float>(loopLength) / rate;
            break;
    }
    shownState.store(static_cast<float>(state), std::memory_order_relaxed);
    shownPosition.store(shown, std::memory_order_relaxed);
    shownLength.store(length, std::memory_order_relaxed);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Looper)
