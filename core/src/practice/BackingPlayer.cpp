/*
 * Mixes a clip into an audio block, changing speed and pitch independently by overlapping windowed
 * grains, or copying frames straight when both are neutral. Control calls either queue a command
 * or store a relaxed atomic; `process` picks both up at the start of a block. Any jump, loop wrap
 * or change of mode starts a new voice that fades in while the previous one fades out, and
 * `current` names the one that counts as playing, or is -1 when paused. The position then lives in
 * `pausedPosition`. Each block ends by publishing atomics for `shown` to read.
 */
#include "kv/practice/BackingPlayer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv {

namespace {

constexpr auto relaxedOrder = std::memory_order_relaxed;
// These limits bind both `setSpeed` and a ladder's percentage, so a ladder at 30 still plays at
// 0.5.
constexpr double slowest = 0.5;
constexpr double fastest = 1.5;
constexpr double shortestLoopSeconds = 0.05;
/// Beats a count-in may overshoot a frame by through rounding: a transport that adds up
/// block lengths reaches beat 0 a hair late, and the music must still start on its frame.
constexpr double countInSlackBeats = 1e-9;

/// x to the nearest whole number, halves away from zero.
std::uint64_t nearestCount(double x) {
    return static_cast<std::uint64_t>(std::llround(x));
}

/// One channel of the clip at a fractional frame: the frame itself when t is whole,
/// else the 4-point cubic through frames n − 1 … n + 2 (0 outside the clip).
inline float cubicAt(float const* samples, std::int64_t length, double t) noexcept {
    double const whole = std::floor(t);
    auto const n = static_cast<std::int64_t>(whole);
    auto const f = static_cast<float>(t - whole);
    auto const at = [&](std::int64_t i) { return i >= 0 && i < length ? samples[i] : 0.0f; };
    if (f == 0.0f) return at(n);
    float const ym1 = at(n - 1), y0 = at(n), y1 = at(n + 1), y2 = at(n + 2);
    float const c1 = 0.5f * (y1 - ym1);
    float const c2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
    float const c3 = 0.5f * (y2 - ym1) + 1.5f * (y0 - y1);
    // The curve gives y0 at f = 0 and y1 at f = 1, so neighbouring segments meet at the frames
    // themselves.
    return ((c3 * f + c2) * f + c1) * f + y0;
}

}  // namespace

BackingPlayer::BackingPlayer() {
    prepare(sampleRate);
}

// Every clip, wherever the audio side had got with it, is still owned by `lent`.
BackingPlayer::~BackingPlayer() = default;

// Sizes every buffer for the rate and drops all voices, leaving playback paused where the current
// voice stood. A rate that is zero, negative, NaN or infinite becomes 48000. A load still pending
// survives: no voice is active any more, so the next `applyCommands` need not wait for a fade.
void BackingPlayer::prepare(double rate) {
    sampleRate = rate > 0.0 && std::isfinite(rate) ? rate : 48000.0;
    // Prepared with audio stopped: the next audio thread may be another one.
    commands.resetRoles();
    lent.resetRoles();
    // `grain` is the hop between grains, and a grain is two hops long. At 48000 Hz that makes 1200
    // frames per hop, 2400 per grain and a search radius of 576.
    grain = std::max<std::uint64_t>(16, nearestCount(0.025 * sampleRate));
    radius = std::max<std::uint64_t>(4, nearestCount(0.012 * sampleRate));
    window.resize(2 * grain);
    // Dividing by the full length 2 * grain makes window[i] + window[i + grain] equal 1, so
    // overlapping halves add up to unit gain.
    for (std::uint64_t i = 0; i < 2 * grain; ++i)
        window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                            static_cast<double>(2 * grain)));
    // The search needs the same hop, because it takes the last grain's continuation from `grain`
    // output frames after that grain's start.
    search.prepare(grain, radius);
    // Saved before the voices are cleared; otherwise a new rate would lose the place in the clip.
    if (current >= 0) pausedPosition = voices[static_cast<std::size_t>(current)].position;
    current = -1;
    for (Voice& voice : voices) {
        voice.left.assign(2 * grain, 0.0f);
        voice.right.assign(2 * grain, 0.0f);
        voice.active = false;
        voice.level = 0.0f;
        voice.levelStep = 0.0f;
        voice.hop = 0;
    }
    // At 48000 Hz a fade lasts 240 frames, and the gain ramp below 960.
    fadeLength = std::max<std::uint64_t>(1, nearestCount(0.005 * sampleRate));
    fadeStep = 1.0f / static_cast<float>(fadeLength);
    gainRamp.setLength(nearestCount(0.02 * sampleRate));
    gainRamp.jumpTo(gainSetting.load(relaxedOrder));
    publish();
}

bool BackingPlayer::push(Command const& command) {
    return commands.tryPush(command);
}

// A clip without frames or channels is turned into a null load, which unloads whatever is playing.
// The mix-down is filled in here, on the caller's side, so the audio side never has to allocate
// it. The command carries only a raw pointer, while `lent` keeps the ownership.
bool BackingPlayer::load(std::unique_ptr<BackingClip>&& given) {
    if (given && (given->audio.frameCount() == 0 || given->audio.channelCount() == 0)) given.reset();
    if (given && given->mono.size() != given->audio.frameCount()) given->mixDown();
    BackingClip* const lentClip = lent.keep(std::move(given));
    if (!push({.kind = Command::load, .clip = lentClip})) {
        given = lent.release(lentClip);  // refused: the caller keeps its clip
        return false;
    }
    return true;
}

bool BackingPlayer::play(bool on) {
    return push({.kind = on ? Command::play : Command::pause});
}

bool BackingPlayer::seek(std::uint64_t frame) {
    return push({.kind = Command::seek, .frame = frame});
}

// The start travels in the command's `frame`. Nothing is checked here: a loop queued behind a load
// has to be judged against the clip that load installs.
bool BackingPlayer::setLoop(Loop const& wanted) {
    return push({.kind = Command::loop, .frame = wanted.start, .end = wanted.end, .on = wanted.on});
}

void BackingPlayer::setSpeed(double value) noexcept {
    // NaN needs its own test, since std::clamp would hand it back unchanged.
    speedSetting.store(std::isnan(value) ? 1.0 : std::clamp(value, slowest, fastest), relaxedOrder);
}

void BackingPlayer::setPitch(double semitones) noexcept {
    pitchSetting.store(std::isnan(semitones) ? 0.0 : std::clamp(semitones, -12.0, 12.0), relaxedOrder);
}

void BackingPlayer::setGain(float gain) noexcept {
    // The comparison is false for NaN too, so NaN and negative gains both become silence; there is
    // no upper limit.
    gainSetting.store(gain > 0.0f ? gain : 0.0f, relaxedOrder);
}

void BackingPlayer::setFollow(bool on) noexcept {
    followSetting.store(on, relaxedOrder);
}

void BackingPlayer::collect() {
    lent.collect();
}

// Each field is a separate relaxed load, so one result can mix values from two neighbouring
// blocks.
BackingPlayer::Shown BackingPlayer::shown() const noexcept {
    return {.generation = shownGeneration.load(relaxedOrder),
            .loaded = shownLoaded.load(relaxedOrder),
            .playing = shownPlaying.load(relaxedOrder),
            .position = shownPosition.load(relaxedOrder),
            .length = shownLength.load(relaxedOrder)};
}

// The end may equal the frame count, as it is exclusive. Testing start < end before subtracting
// keeps the unsigned difference from wrapping. The shortest loop is 0.05 s, or 2400 frames at
// 48000 Hz.
bool BackingPlayer::validLoopAt(std::uint64_t start, std::uint64_t end, bool on) const noexcept {
    return clip != nullptr && on && end <= clip->audio.frameCount() && start < end &&
           static_cast<double>(end - start) >= shortestLoopSeconds * sampleRate;
}

bool BackingPlayer::loopValid() const noexcept {
    return validLoopAt(loop.start, loop.end, loop.on);
}

bool BackingPlayer::anyVoiceActive() const noexcept {
    return std::any_of(voices.begin(), voices.end(), [](Voice const& voice) { return voice.active; });
}

// A ladder overrides the speed setting and counts in percent, so 75 gives 0.75. Pitch becomes a
// read step: 12 semitones give 2, -12 give 0.5.
void BackingPlayer::takeEffective(SpeedLadder const* ladder) noexcept {
    double const wanted = ladder != nullptr ? ladder->current / 100.0 : speedSetting.load(relaxedOrder);
    speed = std::isnan(wanted) ? 1.0 : std::clamp(wanted, slowest, fastest);
    ratio = std::exp2(pitchSetting.load(relaxedOrder) / 12.0);
}

// Needs a current voice. It stays active and keeps sounding until its fade ends, but the paused
// position is the one from before the fade, so resuming repeats those few frames.
void BackingPlayer::releaseCurrent() noexcept {
    Voice& voice = voices[static_cast<std::size_t>(current)];
    pausedPosition = voice.position;
    voice.levelStep = -fadeStep;
    current = -1;
}

void BackingPlayer::apply(Command const& command) noexcept {
    switch (command.kind) {
        case Command::load:
            // The load is only parked here. `loadPending` stops `applyCommands` from taking
            // further commands, which keeps them in order behind the new clip.
            pending = command;
            loadPending = true;
            if (current >= 0) pausedPosition = voices[static_cast<std::size_t>(current)].position;
            // Every voice has to fade, not just the current one, because all of them read the old
            // clip.
            for (Voice& voice : voices)
                if (voice.active) voice.levelStep = -fadeStep;
            current = -1;
            break;
        case Command::play:
            // Does nothing when already playing, and `start` ignores it when there is no clip.
            if (current < 0) start(pausedPosition);
            break;
        case Command::pause:
            if (current >= 0) releaseCurrent();
            break;
        case Command::seek: {
            // A target past the end is held at the frame count, which `start` then turns into
            // frame 0.
            double const target =
                clip != nullptr ? static_cast<double>(std::min(command.frame, clip->audio.frameCount())) : 0.0;
            if (current >= 0)
                start(target);
            else
                pausedPosition = target;
            break;
        }
        case Command::loop:
            loop = {.on = command.on, .start = command.frame, .end = command.end};
            if (current >= 0) {
                Voice& voice = voices[static_cast<std::size_t>(current)];
                // A voice already at or past the loop's end is not pulled back; it plays on to the
                // end of the clip.
                voice.inLoop = loopValid() && static_cast<double>(loop.end) > voice.position;
            }
            break;
        default:
            break;
    }
}

// Runs once per block and returns when the queue is empty or a load has to wait, in which case the
// next block tries again. Once a clip is installed the loop goes round again, so several queued
// loads can complete in one call.
void BackingPlayer::applyCommands() noexcept {
    for (;;) {
        Command command;
        while (!loadPending && commands.tryPop(command)) apply(command);
        if (!loadPending || anyVoiceActive()) return;
        // Every voice has faded out: the old clip goes back (or waits for room), the new
        // one is installed paused at frame 0 without a loop, and the commands queued
        // behind the load apply to it.
        if (clip != nullptr && !lent.tryGiveBack(clip)) return;
        clip = pending.clip;
        pending = {};
        loadPending = false;
        current = -1;
        pausedPosition = 0.0;
        loop = {};
        // Counts every completed load, null ones included, so a reader of `shown` can tell the new
        // clip from the old.
        ++generation;
    }
}

// Prefers an idle voice, then cuts off the quietest one. The current voice is passed over, since
// `start` still has to fade it out.
std::int32_t BackingPlayer::freeVoice() const noexcept {
    for (std::size_t v = 0; v < voiceCount; ++v)
        if (!voices[v].active) return static_cast<std::int32_t>(v);
    std::int32_t quietest = -1;
    for (std::size_t v = 0; v < voiceCount; ++v) {
        if (static_cast<std::int32_t>(v) == current) continue;
        if (quietest < 0 || voices[v].level < voices[static_cast<std::size_t>(quietest)].level)
            quietest = static_cast<std::int32_t>(v);
    }
    return quietest;
}

// Begins a voice at clip frame x and fades out the current one, if any. A negative, NaN or
// past-the-end x starts at frame 0.
void BackingPlayer::start(double x) noexcept {
    if (clip == nullptr) return;
    auto const length = static_cast<double>(clip->audio.frameCount());
    if (!(x >= 0.0) || x >= length) x = 0.0;
    std::int32_t const chosen = freeVoice();
    if (current >= 0) voices[static_cast<std::size_t>(current)].levelStep = -fadeStep;
    Voice& voice = voices[static_cast<std::size_t>(chosen)];
    voice.active = true;
    voice.stretching = wantStretch;
    // The plain path reads whole frames only, so 100.4 starts at 100.
    if (!voice.stretching) x = std::round(x);
    voice.position = x;
    voice.level = 0.0f;
    voice.levelStep = fadeStep;
    voice.inLoop = loopValid() && x < static_cast<double>(loop.end);
    if (voice.stretching) beginGrains(voice, x);
    current = chosen;
}

void BackingPlayer::beginGrains(Voice& voice, double x) noexcept {
    // `addGrain` adds to what the buffers hold, so leftovers from the voice's previous use must go
    // first.
    std::fill(voice.left.begin(), voice.left.end(), 0.0f);
    std::fill(voice.right.begin(), voice.right.end(), 0.0f);
    // The falling half of a grain that started one hop earlier, then a whole grain: the
    // two window halves sum to 1, so the first hop plays the clip from x at unit gain.
    addGrain(voice, x - ratio * static_cast<double>(grain), ratio, grain);
    addGrain(voice, x, ratio, 0);
    voice.lastStart = x;
    voice.lastRatio = ratio;
    // Speed only moves where the next grain begins: at 0.8 with a hop of 1200, 960 clip frames
    // further on. The pitch ratio only sets the step inside a grain, which keeps the two
    // independent.
    voice.nextStart = x + static_cast<double>(grain) * speed;
    voice.hop = 0;
}

// Adds the grain's samples from `offset` to its end at the front of the voice's buffers, reading
// clip frame from + (offset + k) * grainRatio for buffer index k. A mono clip feeds both sides.
void BackingPlayer::addGrain(Voice& voice, double from, double grainRatio, std::uint64_t offset) noexcept {
    if (clip == nullptr || offset >= 2 * grain) return;
    auto const length = static_cast<std::int64_t>(clip->audio.frameCount());
    std::uint64_t const channels = clip->audio.channelCount();
    float const* leftIn = clip->audio.channel(0);
    float const* rightIn = clip->audio.channel(channels > 1 ? 1 : 0);
    std::uint64_t const count = 2 * grain - offset;
    float* left = voice.left.data();
    float* right = voice.right.data();
    double const first = static_cast<double>(offset) * grainRatio + from;
    double const last = static_cast<double>(offset + count - 1) * grainRatio + from;
    // The cubic reads frames n - 1 to n + 2. With last = length - 2.5, n is length - 3 and the
    // furthest read is length - 1, the final frame.
    if (first >= 1.0 && last + 2.0 < static_cast<double>(length)) {
        // Inside the clip: the cubic needs no edge checks.
        for (std::uint64_t k = 0; k < count; ++k) {
            double const t = static_cast<double>(offset + k) * grainRatio + from;
            // Truncation equals floor here, as t is at least 1.
            auto const n = static_cast<std::int64_t>(t);
            auto const f = static_cast<float>(t - static_cast<double>(n));
            float const w = window[offset + k];
            if (f == 0.0f) {
                left[k] += leftIn[n] * w;
                right[k] += rightIn[n] * w;
                continue;
            }
            float const* l = leftIn + n;
            float const* r = rightIn + n;
            float const lc1 = 0.5f * (l[1] - l[-1]);
            float const lc2 = l[-1] - 2.5f * l[0] + 2.0f * l[1] - 0.5f * l[2];
            float const lc3 = 0.5f * (l[2] - l[-1]) + 1.5f * (l[0] - l[1]);
            float const rc1 = 0.5f * (r[1] - r[-1]);
            float const rc2 = r[-1] - 2.5f * r[0] + 2.0f * r[1] - 0.5f * r[2];
            float const rc3 = 0.5f * (r[2] - r[-1]) + 1.5f * (r[0] - r[1]);
            left[k] += (((lc3 * f + lc2) * f + lc1) * f + l[0]) * w;
            right[k] += (((rc3 * f + rc2) * f + rc1) * f + r[0]) * w;
        }
        return;
    }
    for (std::uint64_t k = 0; k < count; ++k) {
        double const t = static_cast<double>(offset + k) * grainRatio + from;
        float const w = window[offset + k];
        left[k] += cubicAt(leftIn, length, t) * w;
        right[k] += cubicAt(rightIn, length, t) * w;
    }
}

// Looks near the nominal start for the place that best continues the previous grain. Searching the
// mix-down gives both channels the same shift, so they stay aligned.
double BackingPlayer::bestStart(Voice const& voice, double grainRatio) noexcept {
    if (clip == nullptr) return voice.nextStart;
    return search.find(clip->mono, voice.lastStart, voice.lastRatio, voice.nextStart, grainRatio);
}

// Moves the previous grain's falling half to the front, clears the back half and lays a whole new
// grain over both.
void BackingPlayer::nextGrain(Voice& voice) noexcept {
    std::copy(voice.left.begin() + static_cast<std::ptrdiff_t>(grain), voice.left.end(), voice.left.begin());
    std::copy(voice.right.begin() + static_cast<std::ptrdiff_t>(grain), voice.right.end(), voice.right.begin());
    std::fill(voice.left.begin() + static_cast<std::ptrdiff_t>(grain), voice.left.end(), 0.0f);
    std::fill(voice.right.begin() + static_cast<std::ptrdiff_t>(grain), voice.right.end(), 0.0f);
    double const start = bestStart(voice, ratio);
    addGrain(voice, start, ratio, 0);
    voice.lastStart = start;
    voice.lastRatio = ratio;
    // Advances from the nominal start, not the one found, so search shifts never add up and the
    // sound stays in step with `position`.
    voice.nextStart += static_cast<double>(grain) * speed;
    voice.hop = 0;
}

void BackingPlayer::publish() noexcept {
    bool const loaded = clip != nullptr;
    // After a pause or load the fading voice is no longer current, so the paused position is shown
    // while it still sounds.
    double const position = current >= 0 ? voices[static_cast<std::size_t>(current)].position : pausedPosition;
    shownLoaded.store(loaded, relaxedOrder);
    shownPlaying.store(current >= 0, relaxedOrder);
    shownPosition.store(loaded && position > 0.0 ? static_cast<std::uint64_t>(position) : 0, relaxedOrder);
    shownLength.store(loaded ? clip->audio.frameCount() : 0, relaxedOrder);
    shownGeneration.store(generation, relaxedOrder);
}

void BackingPlayer::process(AudioBlock out, Transport const& transport, SpeedLadder* ladder) noexcept {
    // Speed and ratio must be settled before the commands, because a start among them lays its
    // first grains with these values.
    takeEffective(ladder);
    applyCommands();
    // Exact comparison works, as a pitch of 0 gives exactly 1. Voices in the other mode are
    // replaced in the frame loop below.
    wantStretch = !(speed == 1.0 && ratio == 1.0);
    float const gain = gainSetting.load(relaxedOrder);
    // Ramps only towards a new target, so a ramp in progress is not restarted by every block.
    if (gain != gainRamp.target) gainRamp.rampTo(gain);

    // The transport: where in this block it starts (count-ins end inside some block),
    // or whether it has just stopped.
    std::uint64_t const frames = out.frameCount;
    bool const follow = followSetting.load(relaxedOrder);
    std::uint64_t startAt = frames;  // none
    if (transport.playing) {
        double at = 0.0;
        // Turns the beats left into frames: at 120 BPM and 48000 Hz, beat -0.01 starts 240 frames
        // in. A count-in that outlasts the block is capped at `frames`.
        if (transport.beatPosition < 0.0 && transport.tempoBpm > 0.0)
            at = std::min(std::max(0.0, std::ceil(sampleRate * 60.0 / transport.tempoBpm *
                                                  (-transport.beatPosition - countInSlackBeats))),
                          static_cast<double>(frames));
        // The flag is set only once beat 0 falls inside a block, so a longer count-in is looked at
        // again next block, and stopping during it pauses nothing.
        if (!transportWasPlaying && at < static_cast<double>(frames)) {
            transportWasPlaying = true;
            startAt = static_cast<std::uint64_t>(at);
        }
    } else if (transportWasPlaying) {
        transportWasPlaying = false;
        if (follow && current >= 0 && !loadPending) releaseCurrent();
    }
    // The transport's start has been noted even so; turning follow on later does not start the
    // clip until the transport starts again.
    if (!follow || loadPending) startAt = frames;

    if (clip != nullptr && frames > 0) {
        auto const length = static_cast<double>(clip->audio.frameCount());
        std::uint64_t const clipFrames = clip->audio.frameCount();
        float const* leftIn = clip->audio.channel(0);
        float const* rightIn = clip->audio.channel(clip->audio.channelCount() > 1 ? 1 : 0);
        float* outLeft = out.channelCount > 0 ? out.channel(0) : nullptr;
        float* outRight = out.channelCount > 1 ? out.channel(1) : nullptr;
        for (std::uint64_t i = 0; i < frames; ++i) {
            if (i == startAt) {
                // A valid loop restarts from its start even when the clip is already playing;
                // without one, a playing voice is left alone.
                if (loopValid())
                    start(static_cast<double>(loop.start));
                else if (current < 0)
                    start(pausedPosition);
            }
            // Only the current voice wraps, ends or changes mode; fading voices simply run on.
            if (current >= 0) {
                Voice const& voice = voices[static_cast<std::size_t>(current)];
                double const p = voice.position;
                if (voice.inLoop && p >= static_cast<double>(loop.end)) {
                    // The finished pass is counted before the restart, so the new pass's first
                    // grains already use the ladder's new speed.
                    if (ladder != nullptr) {
                        ladder->countOne();
                        takeEffective(ladder);
                        wantStretch = !(speed == 1.0 && ratio == 1.0);
                    }
                    // The overshoot carries over: with a loop from 1000 to 5000, position 5000.6
                    // goes on at 1000.6.
                    start(p - static_cast<double>(loop.end) + static_cast<double>(loop.start));
                } else if (p >= length) {
                    releaseCurrent();
                    // Must follow the release, which stores the end position; the next play then
                    // begins at the top.
                    pausedPosition = 0.0;
                } else if (voice.stretching != wantStretch) {
                    start(p);
                }
            }
            float sumLeft = 0.0f;
            float sumRight = 0.0f;
            for (Voice& voice : voices) {
                if (!voice.active) continue;
                // Levels l and 1 - l give a sine and a cosine, whose squares sum to 1, so
                // crossfades hold their power: 0.25 and 0.75 weigh about 0.38 and 0.92.
                float const weight =
                    voice.level >= 1.0f ? 1.0f : std::sin(voice.level * (std::numbers::pi_v<float> / 2.0f));
                float l = 0.0f;
                float r = 0.0f;
                if (voice.stretching) {
                    l = voice.left[voice.hop];
                    r = voice.right[voice.hop];
                    // Position follows speed alone; the pitch ratio does not move it.
                    voice.position += speed;
                    if (++voice.hop == grain) nextGrain(voice);
                } else {
                    // Rounding in `start` or a fade running on can carry n past the last frame,
                    // where the voice is silent.
                    auto const n = static_cast<std::uint64_t>(voice.position);
                    if (n < clipFrames) {
                        l = leftIn[n];
                        r = rightIn[n];
                    }
                    voice.position += 1.0;
                }
                sumLeft += weight * l;
                sumRight += weight * r;
                voice.level += voice.levelStep;
                if (voice.level >= 1.0f) {
                    voice.level = 1.0f;
                    voice.levelStep = 0.0f;
                } else if (voice.levelStep < 0.0f && voice.level <= 0.0f) {
                    // Freeing the voice is what lets `applyCommands` finish a waiting load.
                    voice.level = 0.0f;
                    voice.active = false;
                }
            }
            float const g = gainRamp.next();
            if (outRight != nullptr) {
                outLeft[i] += sumLeft * g;
                outRight[i] += sumRight * g;
            } else if (outLeft != nullptr) {
                outLeft[i] += (sumLeft + sumRight) * 0.5f * g;
            }
        }
    }
    publish();
}

}  // namespace kv
