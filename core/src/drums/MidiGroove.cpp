/*
 * Turns the bytes of a MIDI file into a drum pattern of at most 16 bars, or into an error message
 * that names the file. patternFromMidi checks the header, then runs a TrackReader over the MTrk
 * chunks in turn, all adding to one Reading. Notes are placed only after that, because a time
 * signature may stand in a later track than the notes it governs. Placing cuts at the bar limit,
 * picks a grid, looks for swing and fills the cells, in that order, each stage using the result of
 * the one before.
 */
#include "kv/drums/MidiGroove.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace kv::drums {

namespace {

constexpr std::size_t noteLimit = 100000;
// The cap leaves 64-bit room for the later products of a tick with a grid or denominator: 2^41 ×
// 16 is 2^45.
constexpr std::uint64_t timeLimit = std::uint64_t(1) << 41;  // running time saturates here
constexpr std::int32_t maxBars = 16;

char const* const endsPartWay = "is damaged: it ends part-way through";
char const* const unreadable = "is damaged: it holds a message that cannot be read";

struct Note {
    std::uint64_t tick = 0;
    Drum lane = Drum::kick;
    int velocity = 0;
};

// Shared by the readers of a file's tracks, so nothing here is reset between tracks. The initial 4
// and 2 mean 4/4, the denominator being kept as a power of two, and apply when the file gives no
// time signature.
struct Reading {
    std::vector<Note> notes;
    std::uint64_t leftOut = 0;       // channel-10 notes without a lane
    std::uint64_t otherChannel = 0;  // notes on other channels
    bool meterSeen = false;
    std::uint64_t meterTick = 0;
    int numerator = 4;
    int denominatorPower = 2;
    bool meterChanges = false;
    bool tooMany = false;
};

enum class TrackResult { read, endedPartWay, unreadable };

// Most significant byte first: 01 E0 gives 1 × 256 + 224 = 480. The caller must make sure the
// bytes exist; count may be 4 at most.
std::uint32_t bigEndian(std::span<std::byte const> bytes, std::size_t at, std::size_t count) noexcept {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value << 8 | std::uint32_t(bytes[at + i]);
    return value;
}

/// Steps through one track chunk's events.
class TrackReader {
public:
    TrackReader(std::span<std::byte const> data, Reading& reading) : data(data), reading(reading) {}

    // Each pass reads a delta time and one event, checking a length against the bytes left before
    // skipping it. Notes and time signatures reach reading as they are met, so after a failure it
    // may hold part of a track; the caller then gives up on the whole file.
    TrackResult run() {
        std::uint64_t time = 0;
        int runningStatus = -1;
        while (at < data.size()) {
            std::uint64_t delta = 0;
            if (auto const result = quantity(delta); result != TrackResult::read) return result;
            time = std::min(timeLimit, time + delta);
            if (at >= data.size()) return TrackResult::endedPartWay;
            int const first = int(data[at]);
            if (first < 0xF0) {
                // An event may leave out its status byte and reuse the last one: after 0x99 36
                // 100, the bytes 38 90 behind the next delta are another channel-10 note-on. Then
                // at stays put, because first is already a data byte.
                int status = runningStatus;
                if (first >= 0x80) {
                    status = runningStatus = first;
                    ++at;
                } else if (status < 0) {
                    return TrackResult::unreadable;
                }
                int const kind = status & 0xF0;
                int const dataBytes = kind == 0xC0 || kind == 0xD0 ? 1 : 2;
                std::array<int, 2> values{};
                for (int i = 0; i < dataBytes; ++i) {
                    if (at >= data.size()) return TrackResult::endedPartWay;
                    values[std::size_t(i)] = int(data[at++]);
                    if (values[std::size_t(i)] >= 0x80) return TrackResult::unreadable;
                }
                // A note-on with velocity 0 is MIDI's other way to write a note-off, so it is
                // passed over.
                if (kind == 0x90 && values[1] > 0 && !note(time, status & 0x0F, values[0], values[1]))
                    return TrackResult::read;  // the note limit ends the track
            } else if (first == 0xF0 || first == 0xF7) {
                ++at;
                // This cancels running status, so a data byte in place of the next status is
                // unreadable rather than taken for a note.
                runningStatus = -1;
                std::uint64_t length = 0;
                if (auto const result = quantity(length); result != TrackResult::read) return result;
                if (length > data.size() - at) return TrackResult::endedPartWay;
                at += std::size_t(length);
            } else if (first == 0xFF) {
                ++at;
                runningStatus = -1;
                if (at >= data.size()) return TrackResult::endedPartWay;
                int const type = int(data[at++]);
                std::uint64_t length = 0;
                if (auto const result = quantity(length); result != TrackResult::read) return result;
                if (length > data.size() - at) return TrackResult::endedPartWay;
                if (type == 0x2F) return TrackResult::read;
                if (type == 0x58 && length >= 2) meter(time, int(data[at]), int(data[at + 1]));
                at += std::size_t(length);
            } else {
                return TrackResult::unreadable;
            }
        }
        // Data that stops exactly between two events is accepted, even without an end-of-track
        // event.
        return TrackResult::read;
    }

private:
    /// A variable-length quantity of at most four bytes.
    TrackResult quantity(std::uint64_t& value) {
        // Each byte gives seven bits, high ones first, and its top bit says that another follows:
        // 0x81 0x48 gives 1 × 128 + 72 = 200. A fourth byte that still asks for more is
        // unreadable.
        value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at >= data.size()) return TrackResult::endedPartWay;
            int const byte = int(data[at++]);
            value = value << 7 | std::uint64_t(byte & 0x7F);
            if ((byte & 0x80) == 0) return TrackResult::read;
        }
        return TrackResult::unreadable;
    }

    /// Counts a sounding note-on; false when the note limit was reached.
    bool note(std::uint64_t time, int channelIndex, int key, int velocity) {
        // Channels count from 0 here, so 9 is channel 10. Notes that are only counted, here or for
        // want of a lane, return true so that reading goes on.
        if (channelIndex != 9) {
            ++reading.otherChannel;
            return true;
        }
        auto const lane = drumForMidiNote(key);
        if (!lane) {
            ++reading.leftOut;
            return true;
        }
        if (reading.notes.size() > noteLimit) {
            reading.tooMany = true;
            return false;
        }
        reading.notes.push_back({time, *lane, velocity});
        return true;
    }

    // Keeps the time signature with the earliest tick. Tracks are read one after another, so a
    // later call may carry an earlier time: 3/4 at tick 1920 gives way to 4/4 at tick 0 in the
    // next track, and meterChanges is set because they differ. On equal ticks the first one read
    // stays.
    void meter(std::uint64_t time, int numerator, int power) {
        if (!reading.meterSeen) {
            reading.meterSeen = true;
            reading.meterTick = time;
            reading.numerator = numerator;
            reading.denominatorPower = power;
            return;
        }
        if (numerator != reading.numerator || power != reading.denominatorPower) reading.meterChanges = true;
        if (time < reading.meterTick) {
            reading.meterTick = time;
            reading.numerator = numerator;
            reading.denominatorPower = power;
        }
    }

    std::span<std::byte const> data;
    Reading& reading;
    std::size_t at = 0;
};

std::string plural(std::uint64_t n, char const* one, char const* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string gridName(int grid, bool swung) {
    if (swung) return grid == 3 ? "a swung eighth-note" : "a swung sixteenth-note";
    switch (grid) {
    case 1: return "a quarter-note";
    case 2: return "an eighth-note";
    case 3: return "an eighth-note triplet";
    case 4: return "a sixteenth-note";
    case 6: return "a sixteenth-note triplet";
    default: return "a thirty-second-note";
    }
}

float velocityValue(int velocity) noexcept {
    if (velocity > 104) return 1.0f;
    if (velocity >= 60) return 0.75f;
    return 0.35f;
}

/// The nearest step (halves round up) and the distance to it, in 1/P of a step.
struct Snap {
    std::uint64_t step;
    std::uint64_t distance;
};
// grid is in steps per quarter note. Units of 1/P of a step keep everything in whole numbers: with
// 480 ticks per quarter and grid 2, tick 250 scales to 500, the nearest step is 1 at 480, and the
// distance is 20.
Snap snap(std::uint64_t tick, std::uint64_t grid, std::uint64_t ticksPerQuarter) noexcept {
    std::uint64_t const scaled = grid * tick;
    std::uint64_t const step = (2 * scaled + ticksPerQuarter) / (2 * ticksPerQuarter);
    std::uint64_t const onGrid = step * ticksPerQuarter;
    return {step, onGrid > scaled ? onGrid - scaled : scaled - onGrid};
}

std::string grooveName(std::string_view fileName) {
    std::size_t const dot = fileName.rfind('.');
    std::string name(dot == std::string_view::npos || dot == 0 ? fileName : fileName.substr(0, dot));
    return name.empty() ? "Imported groove" : name;
}

}  // namespace

// The table starts at note 35, and -1 marks a note without a drum: 38 reads entry 3, the snare,
// while 54 gives nullopt. The range test must come before the lookup it guards.
std::optional<Drum> drumForMidiNote(int note) noexcept {
    using enum Drum;
    static constexpr std::array<int, 25> map{
        int(kick), int(kick), int(rim), int(snare), int(clap), int(snare), int(tomLow), int(hat), int(tomLow),
        int(hat), int(tomMid), int(openHat), int(tomMid), int(tomHigh), int(crash), int(tomHigh), int(ride),
        int(crash), int(ride), -1, int(crash), -1, int(crash), -1, int(ride)};
    if (note < 35 || note > 59 || map[std::size_t(note - 35)] < 0) return std::nullopt;
    return Drum(map[std::size_t(note - 35)]);
}

// The checks come before the arithmetic that relies on them: lengths before reads, a non-zero
// division and numerator before anything divides by them. A failure returns at once with only the
// error set; success fills the pattern and a report.
MidiImport patternFromMidi(std::span<std::byte const> bytes, std::string_view name) {
    auto const fail = [&](std::string const& message) {
        MidiImport result;
        result.error = std::string("'").append(name).append("' ") + message;
        return result;
    };
    auto const startsWith = [&](std::size_t at, char const* tag) {
        for (std::size_t i = 0; i < 4; ++i)
            if (bytes[at + i] != std::byte(tag[i])) return false;
        return true;
    };

    if (bytes.size() <= 3 || !startsWith(0, "MThd")) return fail("is not a MIDI file");
    if (bytes.size() < 14) return fail(endsPartWay);
    std::uint64_t const headerLength = bigEndian(bytes, 4, 4);
    if (headerLength < 6 || headerLength > bytes.size() - 8) return fail(endsPartWay);
    std::uint32_t const format = bigEndian(bytes, 8, 2);
    if (format == 2) return fail("is a type 2 MIDI file (separate patterns); save it as type 0 or 1");
    if (format > 2) return fail("is a MIDI file of a type this does not read (" + std::to_string(format) + ")");
    std::uint32_t const division = bigEndian(bytes, 12, 2);
    if (division & 0x8000) return fail("is timed in frames rather than beats; save it timed in beats");
    if (division == 0) return fail(unreadable);
    std::uint64_t const ticksPerQuarter = division;

    Reading reading;
    std::size_t at = 8 + std::size_t(headerLength);
    bool anyTrack = false;
    // Each chunk's length is checked before at moves, so at never passes the end and the
    // subtraction cannot wrap. Chunks with another tag are stepped over, and fewer than eight
    // bytes at the end are not read as a chunk.
    while (bytes.size() - at >= 8) {
        std::uint64_t const length = bigEndian(bytes, at + 4, 4);
        if (length > bytes.size() - at - 8) return fail(endsPartWay);
        if (startsWith(at, "MTrk")) {
            anyTrack = true;
            TrackResult const result = TrackReader(bytes.subspan(at + 8, std::size_t(length)), reading).run();
            if (result == TrackResult::endedPartWay) return fail(endsPartWay);
            if (result == TrackResult::unreadable) return fail(unreadable);
            if (reading.tooMany) break;
        }
        at += 8 + std::size_t(length);
    }
    if (!anyTrack) return fail(at < bytes.size() ? endsPartWay : "has no tracks");

    if (reading.tooMany) return fail("has more notes than a groove can hold");
    if (reading.notes.empty()) {
        if (reading.leftOut > 0) return fail("has no notes for this kit's drums (General MIDI drum notes 35 to 59)");
        if (reading.otherChannel > 0)
            return fail("has no drum notes: General MIDI drums are on channel 10, and its notes are on other channels");
        return fail("has no notes");
    }

    int const numerator = reading.numerator;
    int const power = reading.denominatorPower;
    // power comes from a single byte and can reach 255, so it is tested before the shift below,
    // and the message avoids shifting by more than 10.
    if (numerator < 1 || numerator > 16 || power > 4) {
        std::string const denominator = power > 10 ? "?" : std::to_string(1 << power);
        return fail("is in " + std::to_string(numerator) + "/" + denominator + ", a time signature the transport does not play");
    }
    std::uint64_t const denominator = std::uint64_t(1) << power;

    // A bar is 4 × P × numerator / denominator ticks; kept as a fraction so that short
    // bars at coarse resolutions stay exact.
    std::uint64_t const barNumerator = 4 * ticksPerQuarter * std::uint64_t(numerator);
    // At 480 ticks per quarter in 6/8, barNumerator is 4 × 480 × 6 = 11520. Tick 1440 × 8 reaches
    // it exactly and opens bar 1; tick 1439 is still in bar 0.
    auto const barOf = [&](std::uint64_t tick) { return tick * denominator / barNumerator; };
    std::uint64_t written = 0;
    // Bars run from tick 0 to the last drum note, so empty bars before the first note count and
    // rests after the last do not.
    for (Note const& note : reading.notes) written = std::max(written, barOf(note.tick) + 1);
    std::uint64_t const kept = std::min<std::uint64_t>(written, maxBars);
    std::vector<Note> notes;
    for (Note const& note : reading.notes)
        if (barOf(note.tick) < kept) notes.push_back(note);
    if (notes.empty()) return fail("has no notes in its first 16 bars");

    // The coarsest grid whose mean distance to its steps is within a twentieth of a step
    // of the best grid's.
    static constexpr std::array<std::uint64_t, 6> grids{1, 2, 3, 4, 6, 8};
    std::array<std::uint64_t, grids.size()> errors{};
    std::array<bool, grids.size()> possible{};
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < grids.size(); ++i) {
        std::uint64_t const perBar = 4 * std::uint64_t(numerator) * grids[i];
        // A grid fits only if a bar holds a whole number of steps, 64 at most. In 7/8, grid 1
        // gives 28 / 8 and is ruled out, while grid 2 gives 56 / 8 = 7.
        possible[i] = perBar % denominator == 0 && perBar / denominator <= 64;
        if (!possible[i]) continue;
        for (Note const& note : notes) errors[i] += snap(note.tick, grids[i], ticksPerQuarter).distance;
        best = std::min(best, errors[i]);
    }
    std::size_t chosen = grids.size();
    // Scaling by 20 keeps the comparison in whole numbers. With 480 ticks per quarter and 10 notes
    // the margin is 4800, or 240 on the summed error: if the best sum is 0, a coarser grid with
    // 200 still wins.
    for (std::size_t i = 0; i < grids.size() && chosen == grids.size(); ++i)
        if (possible[i] && 20 * errors[i] <= 20 * best + ticksPerQuarter * notes.size()) chosen = i;
    if (chosen == grids.size()) return fail("has bars too long for a groove");
    std::uint64_t const grid = grids[chosen];

    std::vector<std::uint64_t> steps;
    std::uint64_t moved = 0;
    for (Note const& note : notes) {
        Snap const s = snap(note.tick, grid, ticksPerQuarter);
        if (4 * s.distance > ticksPerQuarter) ++moved;
        steps.push_back(s.step);
    }
    std::uint64_t stepsPerBar = 4 * std::uint64_t(numerator) * grid / denominator;

    // Swung eighths or sixteenths played on a triplet grid leave every group's middle
    // step empty: drop it and delay the odd steps instead.
    bool swung = false;
    if ((grid == 3 || grid == 6) && stepsPerBar % 3 == 0 &&
        std::none_of(steps.begin(), steps.end(), [](std::uint64_t r) { return r % 3 == 1; })) {
        swung = true;
        // The first of each three steps becomes an even step and the third an odd one: 0, 2, 3, 5
        // become 0, 1, 2, 3, and a 4/4 bar of 12 steps shrinks to 8.
        for (auto& r : steps) r = 2 * (r / 3) + (r % 3 == 2 ? 1 : 0);
        stepsPerBar = stepsPerBar / 3 * 2;
    }

    DrumPattern pattern;
    pattern.name = grooveName(name);
    pattern.style = "Imported";
    pattern.timeSignature = {numerator, std::int32_t(denominator)};
    pattern.steps = std::int32_t(stepsPerBar);
    pattern.swing = swung ? 2.0 / 3.0 : 0.5;
    pattern.bars.assign(std::size_t(kept), Bar(std::size_t(stepsPerBar), Step{}));
    pattern.afterFill = DrumPattern::defaultLanding(pattern.steps);
    std::uint64_t const totalSteps = stepsPerBar * kept;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        std::uint64_t const r = steps[i] % totalSteps;  // a note rounded past the last bar wraps to the start
        float& cell = pattern.bars[std::size_t(r / stepsPerBar)][std::size_t(r % stepsPerBar)][std::size_t(notes[i].lane)];
        // Notes that land on the same drum and step share a cell, and the loudest level wins
        // whatever their order.
        cell = std::max(cell, velocityValue(notes[i].velocity));
    }

    MidiImport result;
    std::string const meterText = std::to_string(numerator) + "/" + std::to_string(denominator);
    result.report.push_back(plural(kept, "bar", "bars") + " in " + meterText + ", on " + gridName(int(grid), swung) + " grid.");
    if (moved > 0)
        result.report.push_back(plural(moved, "note was", "notes were") +
                                " more than a quarter of a step off the grid and moved to the nearest step.");
    if (written > maxBars) result.report.push_back("Kept the first 16 bars of " + std::to_string(written) + ".");
    // This count and the next cover the whole file, including what lies beyond the bars kept.
    if (reading.leftOut > 0)
        result.report.push_back("Left out " + plural(reading.leftOut, "note", "notes") + " this kit has no drum for.");
    if (reading.otherChannel > 0)
        result.report.push_back("Left out " + plural(reading.otherChannel, "note", "notes") + " on other channels than 10.");
    if (reading.meterChanges)
        result.report.push_back("The time signature changes along the way; read as " + meterText + " throughout.");
    result.pattern = std::move(pattern);
    return result;
}

}  // namespace kv::drums
