#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kv/base/AudioBlock.h"
#include "kv/dsp/PluckedString.h"
#include "kv/dsp/SequencedRecord.h"

namespace kv::dsp {

/// Plays a short phrase for ear training: up to 16 notes one after another (or up to 6
/// together as a chord), as plucked strings or as a soft tone. A new phrase fades the one
/// playing out over 10 ms and starts at silence. The level is divided by the square root
/// of the number of notes that sound together, so chords and runs keep one loudness.
///
/// Threads: `play` and `secondsOf` on the control thread (one writer); `read`, `prepare`
/// (audio stopped), `begin`, `next` and `process` on the audio thread. The phrase crosses
/// as a `SequencedRecord`: a block that meets a write under way looks again next block.
class NotePlayer {
public:
    static constexpr std::size_t maxNotes = 16;
    static constexpr std::size_t maxChord = 6;

    struct Phrase {
        std::array<float, maxNotes> frequencies{};  ///< Hz
        std::size_t count = 0;
        bool tone = false;     ///< the soft tone; false plays plucked strings
        float level = 0.0f;    ///< linear, 0..1
        float gap = 0.0f;      ///< seconds between note starts; 0 plays all notes together
        float length = 1.0f;   ///< seconds each note is held
    };

    struct Note {
        PluckedString string;
        std::int64_t start = 0;  ///< first sample, counted from the phrase start
        std::int64_t end = 0;    ///< the sample where the note is let go
        double phase = 0.0;
        double gain = 0.0;
        double step = 0.0;  ///< frequency / rate
        bool released = false;
    };

    // Control thread.

    /// How long a phrase lasts in seconds once cleaned as `play` cleans it: with n notes,
    /// (n − 1) × gap + length + 0.15; 0 without notes.
    static double secondsOf(Phrase const& phrase) noexcept;
    /// Publishes a phrase: level clamped to 0..1 (not finite: 0), gap to 0..2 (not finite:
    /// 0), length to 0.25..4 (not finite: 0.25); of the first min(count, 16) frequencies
    /// those above 0 and finite, at most 16 with a gap and 6 without.
    void play(Phrase const& phrase) noexcept;

    // Audio thread.

    bool read(Phrase& phrase) noexcept;
    /// rate in Hz. Sizes the strings (allocates: audio stopped), stops everything; a phrase
    /// published before is not replayed.
    void prepare(double rate);
    /// Starts the pending phrase.
    void begin() noexcept;
    /// Note `index`'s next sample.
    double next(std::size_t index) noexcept;
    /// Adds the phrase into every channel of the block.
    void process(AudioBlock block) noexcept;

    bool isPlaying() const noexcept { return playing; }

private:
    static Phrase cleaned(Phrase const& phrase) noexcept;

    SequencedRecord<Phrase> published;
    double rate = 48000.0;
    std::array<Note, maxNotes> notes;
    Phrase pendingPhrase;
    Phrase playingPhrase;
    std::uint32_t seenSequence = 0;
    bool pending = false;
    bool playing = false;
    std::int64_t counter = 0;
    std::int64_t phraseEnd = 0;
    std::int64_t chokeSamples = 7200;
    double fade = 1.0;
    double fadeStep = 1.0 / 480.0;
    double attackStep = 1.0 / 384.0;
    double releaseStep = 1.0 / 7200.0;
    double outputGain = 0.0;
};

}  // namespace kv::dsp
