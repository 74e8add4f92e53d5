#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "kv/base/AudioBlock.h"
#include "kv/base/ReturnRing.h"
#include "kv/base/SpscRing.h"
#include "kv/base/Transport.h"
#include "kv/module/LinearRamp.h"
#include "kv/practice/BackingClip.h"
#include "kv/practice/GrainSearch.h"
#include "kv/practice/SpeedLadder.h"

namespace kv {

/// Plays one backing track into the engine's output: at 0.5 to 1.5 times its speed
/// without changing its pitch, and up to an octave up or down without changing its
/// speed, by granular overlap-add. Hann grains of two hops, each read at the pitch
/// ratio, are laid one hop (25 ms) apart; every grain's start is searched near its
/// nominal place so that it continues the waveform of the grain before. At speed 1 and
/// pitch 0 it reads the clip sample for sample. It loops a region with crossfades,
/// glides its gain, can start and stop with the transport (follow), and while the speed
/// trainer drives it, takes its speed from the trainer's ladder and steps the ladder once
/// per loop pass. Every switch (play, pause, seek, loop wrap, a load, a change between
/// reading and stretching) is a 5 ms crossfade between up to three voices.
///
/// Threads: the control (main) thread calls the constructor, `prepare` (audio stopped),
/// `load`, `play`, `seek`, `setLoop`, the setters, `collect` and `shown`; the audio
/// thread calls `process` and `loopValid`. Clips travel to the audio thread only inside
/// load commands (a 64-slot ring, where every command must arrive in order) and come back
/// only through a 16-slot return ring that `collect` empties. The control thread owns
/// every clip from `load` until it is freed, so the audio thread never frees one. Speed,
/// pitch, gain and follow are single relaxed atomics the audio thread reads once per
/// block; the snapshot is relaxed atomics written at the end of each block, so a reader
/// may mix two blocks (the generation tells a new clip from a moved position).
class BackingPlayer {
public:
    struct Loop {
        bool on = false;
        std::uint64_t start = 0;  ///< first frame
        std::uint64_t end = 0;    ///< the frame at which playback wraps back to start
    };

    /// One slot of the command ring; fields a kind does not use are zero.
    struct Command {
        enum Kind : std::uint8_t { load = 0, play = 1, pause = 2, seek = 3, loop = 4 };
        std::uint8_t kind = load;
        BackingClip* clip = nullptr;  ///< lent: owned by the control thread's `lent` until returned
        std::uint64_t frame = 0;      ///< seek target, or loop start
        std::uint64_t end = 0;        ///< loop end
        bool on = false;              ///< loop flag
    };

    /// What the control side shows.
    struct Shown {
        std::uint64_t generation = 0;  ///< +1 whenever a clip (or none) is installed
        bool loaded = false;
        bool playing = false;
        std::uint64_t position = 0;  ///< frames; 0 without a clip
        std::uint64_t length = 0;    ///< frames; 0 without a clip
    };

    /// One of three voices: a place in the clip, a fade level and, while stretching, two
    /// overlap-add accumulators of two grain lengths.
    struct Voice {
        bool active = false;
        bool stretching = false;
        double position = 0.0;  ///< nominal play position in clip frames
        float level = 0.0f;     ///< fade level 0..1
        float levelStep = 0.0f;
        std::vector<float> left, right;  ///< 2G each
        std::uint64_t hop = 0;           ///< output samples played of the current hop, 0..G
        double nextStart = 0.0;          ///< nominal clip position of the next grain
        double lastStart = 0.0;          ///< where the last grain started
        double lastRatio = 1.0;          ///< the last grain's pitch ratio
        bool inLoop = false;             ///< wraps at the loop end
    };

    static constexpr std::uint64_t commandCapacity = 64;
    static constexpr std::uint64_t retireCapacity = 16;
    static constexpr std::size_t voiceCount = 3;

    // Control thread.

    BackingPlayer();
    /// Frees every clip: queued, pending, installed and handed back. Audio stopped.
    ~BackingPlayer();
    BackingPlayer(BackingPlayer const&) = delete;
    BackingPlayer& operator=(BackingPlayer const&) = delete;

    /// rate in Hz (above 0). Sizes grains, search, fades and voice buffers for it; a
    /// voice that was playing stops in place (its position becomes the paused position,
    /// with no fade). Audio stopped; allocates.
    void prepare(double rate);
    /// Queues a clip to install (a clip without frames or channels is freed here and
    /// unloads the player). A clip whose mix-down does not match its length gets one
    /// here. True: the player owns it (the argument is empty). False when the command
    /// ring is full: the clip stays with the argument.
    bool load(std::unique_ptr<BackingClip>&& clip);
    /// Play (true) or pause (false); false when the command ring is full.
    bool play(bool on);
    /// Moves to a frame (past the end: the end, which then starts at 0).
    bool seek(std::uint64_t frame);
    bool setLoop(Loop const& loop);
    /// 0.5..1.5 (clamped); read at the next block.
    void setSpeed(double speed) noexcept;
    /// Semitones, -12..12 (clamped).
    void setPitch(double semitones) noexcept;
    /// Linear, negative as 0; glides over 20 ms.
    void setGain(float gain) noexcept;
    /// Start and stop with the transport.
    void setFollow(bool on) noexcept;
    /// Frees the clips the audio thread handed back.
    void collect();
    Shown shown() const noexcept;

    /// The grain length G and search radius S in frames, the fade and gain-ramp lengths.
    std::uint64_t grainFrames() const noexcept { return grain; }
    std::uint64_t searchRadius() const noexcept { return radius; }
    std::uint64_t fadeFrames() const noexcept { return fadeLength; }
    std::uint64_t gainRampFrames() const noexcept { return gainRamp.length; }

    // Audio thread: no allocation, locks, waits or frees.

    /// Applies the queued commands and adds the backing track into channels 0 and 1 of
    /// `out` (one channel: their average). `ladder` is the speed trainer's while it
    /// drives the backing speed, else null.
    void process(AudioBlock out, Transport const& transport, SpeedLadder* ladder) noexcept;
    /// A clip is installed and the loop is on, inside it and at least 50 ms long.
    bool loopValid() const noexcept;
    /// A voice is current.
    bool isPlaying() const noexcept { return current >= 0; }

    /// The best start of the next grain of a stretching voice (the grain search), exposed
    /// for the benchmark.
    double bestStart(Voice const& voice, double ratio) noexcept;
    /// Lays one grain of the installed clip into a voice's accumulators; exposed for the
    /// benchmark.
    void addGrain(Voice& voice, double from, double ratio, std::uint64_t offset) noexcept;
    /// Voice access for the benchmark (audio thread or audio stopped).
    Voice& voiceAt(std::size_t index) noexcept { return voices[index]; }

private:
    bool push(Command const& command);
    void applyCommands() noexcept;
    void apply(Command const& command) noexcept;
    bool validLoopAt(std::uint64_t start, std::uint64_t end, bool on) const noexcept;
    std::int32_t freeVoice() const noexcept;
    void releaseCurrent() noexcept;
    void start(double x) noexcept;
    void beginGrains(Voice& voice, double x) noexcept;
    void nextGrain(Voice& voice) noexcept;
    void takeEffective(SpeedLadder const* ladder) noexcept;
    void publish() noexcept;
    bool anyVoiceActive() const noexcept;

    detail::SpscRing<Command> commands{commandCapacity};
    detail::ReturnRing<BackingClip> lent{retireCapacity};

    // Written by the control thread, read once per block.
    std::atomic<double> speedSetting{1.0};
    std::atomic<double> pitchSetting{0.0};
    std::atomic<float> gainSetting{1.0f};
    std::atomic<bool> followSetting{false};

    // Sizes, set in prepare.
    double sampleRate = 48000.0;
    std::uint64_t grain = 1200;
    std::uint64_t radius = 576;
    std::vector<float> window;
    float fadeStep = 1.0f / 240.0f;
    std::uint64_t fadeLength = 240;
    GrainSearch search;

    // Audio thread.
    BackingClip* clip = nullptr;
    Command pending{};
    bool loadPending = false;
    std::array<Voice, voiceCount> voices;
    std::int32_t current = -1;
    double pausedPosition = 0.0;
    Loop loop;
    bool transportWasPlaying = false;
    LinearRamp gainRamp;
    double speed = 1.0;
    double ratio = 1.0;
    bool wantStretch = false;
    std::uint64_t generation = 0;

    // Written by the audio thread (and prepare), read by shown.
    std::atomic<std::uint64_t> shownGeneration{0};
    std::atomic<bool> shownLoaded{false};
    std::atomic<bool> shownPlaying{false};
    std::atomic<std::uint64_t> shownPosition{0};
    std::atomic<std::uint64_t> shownLength{0};
};

}  // namespace kv
