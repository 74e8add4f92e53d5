/*
 * Plays a phrase of notes, spaced by a gap or sounded together, as plucked strings or reference
 * tones added to the block. play publishes a cleaned phrase; process notices the changed sequence
 * number, fades out what is sounding and calls begin, which schedules each note in samples. From
 * then on next produces one sample per note, and counter is the clock they all share. prepare must
 * run before process, because it sets the rate and the envelope steps.
 */
#include "kv/dsp/NotePlayer.h"

#include <algorithm>
#include <cmath>

#include "kv/dsp/NoteFrequency.h"

namespace kv::dsp {

namespace {

// Shared by the tone release, the string choke, the phrase end and the reported duration, which
// have to agree or notes would be cut off.
constexpr double tailSeconds = 0.15;

std::int64_t nearestOf(double x) {
    return static_cast<std::int64_t>(std::llround(x));
}

/// The player's one string sound: a bright pick near the bridge on a lively string.
StringTone const phraseTone{.decay = 3.0, .damping = 0.15, .stiffness = 0.3, .pickup = 0.12, .pickup2 = 0.0};

}  // namespace

// Makes any phrase playable: non-finite levels and gaps become 0, and a non-finite length becomes
// the shortest, 0.25 s. Unusable frequencies are dropped and later ones move up, so {440, NaN,
// 660} becomes {440, 660}. Without a gap all notes sound at once, so the chord limit applies.
NotePlayer::Phrase NotePlayer::cleaned(Phrase const& phrase) noexcept {
    Phrase clean;
    clean.tone = phrase.tone;
    clean.level = std::isfinite(phrase.level) ? std::clamp(phrase.level, 0.0f, 1.0f) : 0.0f;
    clean.gap = std::isfinite(phrase.gap) ? std::clamp(phrase.gap, 0.0f, 2.0f) : 0.0f;
    clean.length = std::isfinite(phrase.length) ? std::clamp(phrase.length, 0.25f, 4.0f) : 0.25f;
    std::size_t const most = clean.gap > 0.0f ? maxNotes : maxChord;
    std::size_t const offered = std::min(phrase.count, maxNotes);
    for (std::size_t i = 0; i < offered && clean.count < most; ++i) {
        float const hz = phrase.frequencies[i];
        if (hz > 0.0f && std::isfinite(hz)) clean.frequencies[clean.count++] = hz;
    }
    return clean;
}

// Three notes with gap 0.5 and length 1 take 2 · 0.5 + 1 + 0.15 = 2.15 s. A phrase without usable
// notes takes 0.
double NotePlayer::secondsOf(Phrase const& phrase) noexcept {
    Phrase const clean = cleaned(phrase);
    if (clean.count == 0) return 0.0;
    return static_cast<double>(clean.count - 1) * clean.gap + clean.length + tailSeconds;
}

void NotePlayer::play(Phrase const& phrase) noexcept {
    published.publish(cleaned(phrase));
}

// Leaves seenSequence alone, so looking at the phrase does not keep process from starting it.
bool NotePlayer::read(Phrase& phrase) noexcept {
    std::uint32_t taken = 0;
    if (!published.read(phrase, taken)) return false;
    phrase.count = std::min(phrase.count, maxNotes);
    return true;
}

void NotePlayer::prepare(double sampleRate) {
    rate = sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 48000.0;
    for (Note& note : notes) note.string.prepare(rate);
    // Steps are reciprocals of sample counts: at 48 kHz the fade takes 480 samples, the attack 384
    // and the release 7200. The minimum of 1 prevents a division by zero at very low rates.
    fadeStep = 1.0 / static_cast<double>(std::max<std::int64_t>(1, nearestOf(0.01 * rate)));
    attackStep = 1.0 / static_cast<double>(std::max<std::int64_t>(1, nearestOf(0.008 * rate)));
    releaseStep = 1.0 / static_cast<double>(std::max<std::int64_t>(1, nearestOf(tailSeconds * rate)));
    chokeSamples = std::max<std::int64_t>(0, nearestOf(tailSeconds * rate));
    pending = false;
    playing = false;
    fade = 1.0;
    // A phrase published before this point counts as seen and will not start.
    seenSequence = published.sequence();
}

// Starts pendingPhrase at counter 0. An empty or silent phrase leaves playing false, so publishing
// one stops the player after the fade.
void NotePlayer::begin() noexcept {
    playingPhrase = pendingPhrase;
    pending = false;
    counter = 0;
    fade = 1.0;
    Phrase const& phrase = playingPhrase;
    playing = phrase.count > 0 && phrase.level > 0.0f;
    // Estimates how many notes overlap, tails included, and divides the level by its square root.
    // With length 1 and gap 0.5 that is floor(1.15 / 0.5) + 1 = 3 notes, capped at the phrase's
    // count.
    double together = static_cast<double>(std::max<std::size_t>(1, phrase.count));
    if (phrase.gap > 0.0f)
        together = std::min(together,
                            std::floor((static_cast<double>(phrase.length) + tailSeconds) / phrase.gap) + 1.0);
    outputGain = phrase.level / std::sqrt(together);
    std::int64_t const tail = std::max<std::int64_t>(0, nearestOf(tailSeconds * rate)) + 1;
    // Strings left over from the previous phrase must be silent before their slots are reused.
    for (Note& note : notes)
        if (note.string.active) note.string.reset();
    phraseEnd = 0;
    for (std::size_t i = 0; i < phrase.count; ++i) {
        Note& note = notes[i];
        note.start = std::max<std::int64_t>(0, nearestOf(static_cast<double>(phrase.gap) * static_cast<double>(i) * rate));
        note.end = note.start + std::max<std::int64_t>(1, nearestOf(static_cast<double>(phrase.length) * rate));
        note.phase = 0.0;
        note.gain = 0.0;
        note.step = static_cast<double>(phrase.frequencies[i]) / rate;
        note.released = false;
        phraseEnd = std::max(phraseEnd, note.end + tail);
    }
}

// Must be called once per sample for each note of the phrase: the string branch plucks and chokes
// on exact matches of counter, so a skipped sample would lose the event.
double NotePlayer::next(std::size_t index) noexcept {
    Note& note = notes[index];
    if (counter < note.start) return 0.0;
    if (playingPhrase.tone) {
        // Gain moves linearly and raisedCosine rounds it off. Release starts from whatever gain
        // was reached.
        if (note.released) {
            if (note.gain <= 0.0) return 0.0;
            note.gain = std::max(0.0, note.gain - releaseStep);
        } else if (counter < note.end) {
            note.gain = std::min(1.0, note.gain + attackStep);
        } else {
            note.released = true;
            note.gain = std::max(0.0, note.gain - releaseStep);
        }
        double const sample = referenceTone(note.phase) * raisedCosine(note.gain);
        note.phase += note.step;
        // Phase counts cycles; floor also handles a step above 1, from a frequency higher than the
        // rate.
        if (note.phase >= 1.0) note.phase -= std::floor(note.phase);
        return sample;
    }
    if (counter == note.start)
        note.string.pluck(static_cast<double>(playingPhrase.frequencies[index]),
                          Pluck{.position = 0.14,
                                .brightness = 0.5f,
                                .level = 1.0f,
                                .softness = 0.0f,
                                .seed = static_cast<std::uint32_t>(index + 1)},
                          phraseTone);
    if (counter == note.end && !note.released) {
        note.released = true;
        note.string.choke(static_cast<std::uint64_t>(chokeSamples));
    }
    // A choked string keeps being processed until it reports itself inactive.
    if (note.released && !note.string.active) return 0.0;
    return static_cast<double>(note.string.process()) * 2.5;
}

void NotePlayer::process(AudioBlock block) noexcept {
    if (published.sequence() != seenSequence) {
        Phrase incoming;
        std::uint32_t taken = 0;
        if (published.read(incoming, taken)) {
            // Stores the number that came with the phrase read, so one published in the meantime
            // still differs and is picked up in the next block. A failed read is likewise retried
            // then.
            seenSequence = taken;
            incoming.count = std::min(incoming.count, maxNotes);
            pendingPhrase = incoming;
            pending = true;
        }
    }
    if (!playing && !pending) return;
    for (std::uint64_t j = 0; j < block.frameCount; ++j) {
        // The old phrase fades to zero before begin replaces it, which avoids a click. A newer
        // phrase arriving during the fade simply takes the pending place.
        if (pending) {
            if (playing && fade > 0.0)
                fade = std::max(0.0, fade - fadeStep);
            else
                begin();
        }
        if (!playing) return;
        double sum = 0.0;
        for (std::size_t i = 0; i < playingPhrase.count; ++i) sum += next(i);
        auto const sample = static_cast<float>(sum * outputGain * raisedCosine(fade));
        for (std::uint64_t c = 0; c < block.channelCount; ++c) block.channel(c)[j] += sample;
        // phraseEnd lies past the last note's tail; strings still active are reset here so that
        // none carries on into a later phrase.
        if (++counter == phraseEnd) {
            for (Note& note : notes)
                if (note.string.active) note.string.reset();
            playing = false;
        }
    }
}

}  // namespace kv::dsp
