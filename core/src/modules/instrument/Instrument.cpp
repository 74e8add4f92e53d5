/*
 * Turns the JSON text of a .kvinst file into an Instrument that is ready to play. The text goes
 * through parse() and readZone() into a Definition that still names its samples by path.
 * decodeInstrument() then reads each distinct path once, mixes it to mono at the context's sample
 * rate, moves the zone positions to that rate and calls index() last, because the lookup table is
 * built from the finished zones. find() answers from that table alone. summariseInstrument() stops
 * after parse(), so it describes an instrument without reading audio. The first problem met ends
 * the work.
 */
#include "kv/modules/instrument/Instrument.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <type_traits>

#include "kv/assets/AudioDecoding.h"
#include "kv/assets/Resample.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/dsp/Decibels.h"

namespace kv::modules::instrument {
namespace {

constexpr std::string_view format = "korvel-instrument";
// Zero frames added after every sample. The interpolation in Sampler::render() reads two frames
// past its position, so at the last frame, length - 1, it touches length + 1, which has to exist.
constexpr std::size_t extraFrames = 4;
// Semitones above C, indexed by letter - 'A'. Octave numbers change at C, so A and B hold the
// largest values here.
constexpr std::array<std::int32_t, 7> steps{9, 11, 0, 2, 4, 5, 7};  // A to G
constexpr std::array<std::string_view, 12> names{"C",  "C#", "D",  "D#", "E",  "F",
                                                 "F#", "G",  "G#", "A",  "A#", "B"};
// readZone() refuses a key that is not in this list, so a new zone setting has to be added here as
// well as read there.
constexpr std::array<std::string_view, 9> zoneKeys{"sample", "root",  "keys", "velocities", "roundRobin",
                                                   "tune",   "start", "loop", "gain"};

/// A zone as the file gives it, before its sample is read.
struct ZoneText {
    std::string sample;
    Zone zone;
    // Counted in frames at the audio file's own rate, like the loop below; decodeInstrument()
    // converts both once it knows that rate.
    std::uint64_t start = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> loop;
};

// What parse() accepted: a name that is not empty and from one to maxZones zones. No sample has
// been opened yet, so a path or position can still turn out wrong.
struct Definition {
    std::string name, description, author, license;
    std::vector<ZoneText> zones;
};

std::string inQuotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Accepts only numbers the JSON library stored as integers, so 60.0 gives nothing. An unsigned
// value above INT64_MAX is clamped to it instead of turning negative, so the callers' upper limits
// still refuse it.
std::optional<std::int64_t> wholeOf(json const& value) {
    if (value.is_number_unsigned()) {
        auto const n = value.get<std::uint64_t>();
        return n > static_cast<std::uint64_t>(INT64_MAX) ? std::optional<std::int64_t>(INT64_MAX)
                                                         : static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// A note is either a name, read by noteFromName(), or a whole number from 0 to 127; both "E2" and
// 40 give 40.
std::optional<std::int32_t> noteOf(json const& value) {
    if (value.is_string()) return noteFromName(value.get_ref<std::string const&>());
    std::optional<std::int64_t> const n = wholeOf(value);
    if (!n || *n < 0 || *n > 127) return std::nullopt;
    return static_cast<std::int32_t>(*n);
}

// Starts at 1 because MIDI treats a note-on with velocity 0 as a note-off.
std::optional<std::int32_t> velocityOf(json const& value) {
    std::optional<std::int64_t> const n = wholeOf(value);
    if (!n || *n < 1 || *n > 127) return std::nullopt;
    return static_cast<std::int32_t>(*n);
}

// Unlike wholeOf(), keeps the full unsigned 64-bit range without clamping. Negative numbers and
// fractions give nothing.
std::optional<std::uint64_t> positionOf(json const& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

/// Two values read by `read`, lowest first (equal allowed).
template <typename Read, typename T = typename std::invoke_result_t<Read, json const&>::value_type>
std::optional<std::pair<T, T>> pairOf(json const& value, Read read) {
    // The array must hold exactly two values, and `read` applies its own range check to both. With
    // noteOf, ["E2", 45] gives 40 and 45, while [45, 40] gives nothing.
    if (!value.is_array() || value.size() != 2) return std::nullopt;
    auto const low = read(value[0]);
    auto const high = read(value[1]);
    if (!low || !high || *low > *high) return std::nullopt;
    return std::pair{*low, *high};
}

/// The zone's problem (to follow "Zone N of this instrument "), or nothing.
std::optional<std::string> readZone(json const& object, ZoneText& out) {
    if (!object.is_object()) return "is not an object";
    // Unknown keys are an error so that a misspelt setting is reported instead of being silently
    // ignored.
    for (auto const& [key, value] : object.items())
        if (std::find(zoneKeys.begin(), zoneKeys.end(), key) == zoneKeys.end())
            return "has an unknown setting " + inQuotes(key);
    auto const sample = object.find("sample");
    if (sample == object.end() || !sample->is_string() || sample->get_ref<std::string const&>().empty())
        return "needs a 'sample': the path of its audio file";
    out.sample = sample->get<std::string>();

    auto const root = object.find("root");
    std::optional<std::int32_t> const rootNote = root != object.end() ? noteOf(*root) : std::nullopt;
    if (!rootNote) return "needs a 'root': a note from 0 to 127, or a name such as E2";
    Zone& zone = out.zone;
    // Without 'keys' the zone answers to its root note alone. Given 'keys' replace both ends and
    // need not include the root.
    zone.root = zone.keyLow = zone.keyHigh = *rootNote;

    if (auto const keys = object.find("keys"); keys != object.end()) {
        auto const range = pairOf(*keys, noteOf);
        if (!range) return "has 'keys' that are not two notes, lowest first";
        zone.keyLow = range->first;
        zone.keyHigh = range->second;
    }
    if (auto const velocities = object.find("velocities"); velocities != object.end()) {
        auto const range = pairOf(*velocities, velocityOf);
        if (!range) return "has 'velocities' that are not two numbers from 1 to 127, lowest first";
        zone.velocityLow = range->first;
        zone.velocityHigh = range->second;
    }
    if (auto const robin = object.find("roundRobin"); robin != object.end()) {
        std::optional<std::int64_t> const n = wholeOf(*robin);
        if (!n || *n < 1 || *n > 64) return "has a 'roundRobin' that is not a whole number from 1 to 64";
        zone.roundRobin = static_cast<std::int32_t>(*n);
    }
    if (auto const tune = object.find("tune"); tune != object.end()) {
        // The comparison is negated so that a NaN, which fails every comparison, is refused too.
        if (!tune->is_number() || !(std::abs(tune->get<double>()) <= 100.0))
            return "has a 'tune' that is not from -100 to 100 cents";
        // Kept in semitones, the unit of the pitch sum in Sampler::start(): 50 cents becomes 0.5.
        zone.tune = static_cast<float>(tune->get<double>() / 100.0);
    }
    if (auto const gain = object.find("gain"); gain != object.end()) {
        // NAN stands for a value that is not a number: it fails both comparisons below, so one
        // check covers a wrong type and a wrong range.
        double const db = gain->is_number() ? gain->get<double>() : NAN;
        if (!(db >= -60.0 && db <= 24.0)) return "has a 'gain' that is not from -60 to 24 dB";
        zone.gain = static_cast<float>(dsp::dbToGain(db));
    }
    if (auto const start = object.find("start"); start != object.end()) {
        std::optional<std::uint64_t> const frame = positionOf(*start);
        if (!frame) return "has a 'start' that is not a sample number";
        out.start = *frame;
    }
    if (auto const loop = object.find("loop"); loop != object.end()) {
        auto const range = pairOf(*loop, positionOf);
        // pairOf() allows equal ends, but a loop of no length could not be played round, so it is
        // refused here.
        if (!range || range->first == range->second)
            return "has a 'loop' that is not two sample numbers, start before end";
        out.loop = *range;
    }
    return std::nullopt;
}

// Fills `error` with a whole sentence whenever it returns nothing. The comma expressions assign
// the message first and then return the empty optional. Unknown keys at the top level are ignored,
// unlike those inside a zone.
std::optional<Definition> parse(std::span<std::byte const> bytes, std::string& error) {
    auto const* text = reinterpret_cast<char const*>(bytes.data());
    json const document = parseJsonOrDiscarded(std::string_view(text, bytes.size()));
    auto const notAnInstrument = "This is not an instrument: it is not a .kvinst file.";
    // Text that is not JSON also ends here, since a discarded document is not an object. The
    // format tag is checked before the version so that an unrelated JSON file is not reported as
    // an instrument with a bad version.
    if (!document.is_object()) return error = notAnInstrument, std::nullopt;
    auto const tag = document.find("format");
    if (tag == document.end() || !tag->is_string() || tag->get_ref<std::string const&>() != format)
        return error = notAnInstrument, std::nullopt;

    auto const version = document.find("version");
    std::optional<std::int64_t> const number = version != document.end() ? wholeOf(*version) : std::nullopt;
    if (!number)
        return error = "This instrument does not say which version of the format it is in.", std::nullopt;
    // value(), not *: g++ at -Os takes the inlined dereference for an uninitialised read.
    if (*number >= 2)
        return error = "This instrument was saved in a newer format (version " + std::to_string(number.value()) +
                       ") than this version can read.",
               std::nullopt;

    Definition definition;
    // Each of these may be absent and then stays empty, but a value that is present must be text.
    // The empty-name check after the loop makes 'name' the one that is required.
    std::pair<char const*, std::string*> const texts[] = {{"name", &definition.name},
                                                          {"description", &definition.description},
                                                          {"author", &definition.author},
                                                          {"license", &definition.license}};
    for (auto const& [key, target] : texts) {
        auto const found = document.find(key);
        if (found == document.end()) continue;
        if (!found->is_string())
            return error = "This instrument's '" + std::string(key) + "' is not text.", std::nullopt;
        *target = found->get<std::string>();
    }
    if (definition.name.empty()) return error = "This instrument has no 'name'.", std::nullopt;

    auto const zones = document.find("zones");
    if (zones == document.end() || !zones->is_array() || zones->empty())
        return error = "This instrument has no samples: its 'zones' list is missing or empty.", std::nullopt;
    // Checked before the loop so that an oversized list costs no zone parsing or memory.
    if (zones->size() > maxZones)
        return error = "This instrument has more than " + std::to_string(maxZones) + " zones.", std::nullopt;
    definition.zones.reserve(zones->size());
    for (std::size_t k = 0; k < zones->size(); ++k) {
        ZoneText zone;
        // People count from one, so the message for index 0 says "Zone 1".
        if (std::optional<std::string> const problem = readZone((*zones)[k], zone))
            return error = "Zone " + std::to_string(k + 1) + " of this instrument " + *problem + ".",
                   std::nullopt;
        definition.zones.push_back(std::move(zone));
    }
    return definition;
}

// Moves a frame number from the file's rate to the playback rate. From 44100 to 48000 Hz the ratio
// is about 1.0884, so frame 1000 becomes 1088.
std::uint64_t scaled(std::uint64_t frames, double ratio) {
    double const value = std::round(static_cast<double>(frames) * ratio);  // halves away from zero
    // Converting a double beyond the range of uint64_t is undefined, so values close to 2^64
    // become UINT64_MAX. The length check in decodeInstrument() then refuses them.
    return value >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

}  // namespace

// Reads a letter in either case, an optional # or b, an optional minus and exactly one octave
// digit. C4 is 60, so E2 is 4 + 12 * 3 = 40. The whole text must be used up: "C10" and "C4 " give
// nothing.
std::optional<std::int32_t> noteFromName(std::string_view name) noexcept {
    std::size_t i = 0;
    if (name.empty()) return std::nullopt;
    char const letter = static_cast<char>(name[i] >= 'a' && name[i] <= 'z' ? name[i] - 'a' + 'A' : name[i]);
    if (letter < 'A' || letter > 'G') return std::nullopt;
    std::int32_t value = steps[static_cast<std::size_t>(letter - 'A')];
    ++i;
    // Only a 'b' in second place is a flat, so "b3" is the note B and "bb3" is B flat, 58. The
    // shift may cross an octave: "Cb4" is 59.
    if (i < name.size() && (name[i] == '#' || name[i] == 'b')) value += name[i++] == '#' ? 1 : -1;
    bool negative = false;
    if (i < name.size() && name[i] == '-') negative = true, ++i;
    if (i + 1 != name.size() || name[i] < '0' || name[i] > '9') return std::nullopt;
    std::int32_t const octave = negative ? -(name[i] - '0') : name[i] - '0';
    value += 12 * (octave + 1);
    // Names can spell notes outside MIDI's range: "G9" is 127 and passes, while "G#9" and "Cb-1"
    // come out as 128 and -1.
    if (value < 0 || value > 127) return std::nullopt;
    return value;
}

// The reverse of noteFromName() for notes 0 to 127, with sharps for the black keys: 40 % 12 is 4
// and 40 / 12 - 1 is 2, which gives E2.
std::string noteName(std::int32_t note) {
    return std::string(names[static_cast<std::size_t>(((note % 12) + 12) % 12)]) +
           std::to_string(note / 12 - 1);
}

// Precomputes which zones answer each note and velocity, so that find() needs no search while
// audio runs. `table` has one span per pair, at note * 128 + velocity, and a span marks a stretch
// of `runs`, which holds zone indices. Run it again after any change to `zones`, or the spans go
// stale.
void Instrument::index() {
    runs.clear();
    table.assign(128 * 128, ZoneSpan{});
    // Neighbouring cells mostly share the same zones, so each distinct list is stored in `runs`
    // once and its span reused.
    std::map<std::vector<std::uint32_t>, ZoneSpan> known;
    std::vector<std::uint32_t> cell;
    for (std::int32_t note = 0; note < 128; ++note) {
        for (std::int32_t velocity = 1; velocity < 128; ++velocity) {
            cell.clear();
            for (std::uint32_t z = 0; z < zones.size(); ++z) {
                Zone const& zone = zones[z];
                if (zone.keyLow <= note && note <= zone.keyHigh && zone.velocityLow <= velocity &&
                    velocity <= zone.velocityHigh)
                    cell.push_back(z);
            }
            if (cell.empty()) continue;
            // Orders the cell by round-robin number; being stable, it leaves zones with equal
            // numbers in file order. Sampler::start() steps through this order one zone per note.
            std::stable_sort(cell.begin(), cell.end(), [this](std::uint32_t a, std::uint32_t b) {
                return zones[a].roundRobin < zones[b].roundRobin;
            });
            auto [at, isNew] = known.try_emplace(cell);
            if (isNew) {
                at->second = {static_cast<std::uint32_t>(runs.size()),
                              static_cast<std::uint32_t>(cell.size())};
                runs.insert(runs.end(), cell.begin(), cell.end());
            }
            table[static_cast<std::size_t>(note * 128 + velocity)] = at->second;
        }
        // The loop starts at velocity 1, so slot 0 would stay empty; it copies velocity 1 to give
        // find() an answer for 0.
        table[static_cast<std::size_t>(note * 128)] = table[static_cast<std::size_t>(note * 128 + 1)];
    }
}

// Out-of-range input, or a call before index(), gives an empty span, which Sampler::start() takes
// as nothing to play.
ZoneSpan Instrument::find(std::int32_t note, std::int32_t velocity) const noexcept {
    if (note < 0 || note > 127 || velocity < 0 || velocity > 127 || table.empty()) return {};
    return table[static_cast<std::size_t>(note * 128 + velocity)];
}

// Counts the lookup table, the zones and the sample data with its padding, which leaves out the
// small remainder such as names and `runs`.
std::uint64_t Instrument::sizeInBytes() const noexcept {
    std::uint64_t bytes = table.size() * sizeof(ZoneSpan) + zones.size() * sizeof(Zone);
    for (auto const& sample : samples) bytes += sample.size() * sizeof(float);
    return bytes;
}

// Returns either an asset or a null one with the error text. The instrument is built locally and
// handed over only when complete, so a failure halfway leaves nothing behind.
Decoded decodeInstrument(std::span<std::byte const> bytes, DecodeContext const& context) {
    std::string error;
    std::optional<Definition> definition = parse(bytes, error);
    if (!definition) return {nullptr, error};
    if (!context.related) return {nullptr, "This instrument's samples cannot be read from here."};

    auto instrument = std::make_shared<Instrument>();
    instrument->name = std::move(definition->name);
    instrument->description = std::move(definition->description);
    instrument->author = std::move(definition->author);
    instrument->license = std::move(definition->license);
    instrument->sampleRate = context.sampleRate;
    // Maps a path, compared as exact text, to its place in `samples`. `samples`, `lengths` and
    // `ratios` grow together and share that index.
    std::map<std::string, std::uint32_t> indexOf;
    std::vector<double> ratios;
    std::uint64_t total = 0;

    for (std::size_t k = 0; k < definition->zones.size(); ++k) {
        ZoneText& text = definition->zones[k];
        std::string const prefix = "Zone " + std::to_string(k + 1) + " of this instrument: ";
        auto known = indexOf.find(text.sample);
        if (known == indexOf.end()) {
            // Tested only for a path not seen before, so zones that reuse a sample do not count
            // towards the limit.
            if (indexOf.size() >= maxSamples)
                return {nullptr,
                        "This instrument names more than " + std::to_string(maxSamples) + " samples."};
            std::string readError;
            std::optional<std::vector<std::byte>> const file = context.related(text.sample, readError);
            if (!file) return {nullptr, prefix + readError + "."};
            std::string audioError;
            std::optional<DecodedAudio> decoded = decodeAudio(*file, audioError);
            if (!decoded)
                return {nullptr,
                        prefix + inQuotes(text.sample) + " is not audio that can be read: " + audioError};

            AudioBuffer const& audio = decoded->audio;
            std::uint64_t const frames = audio.frameCount();
            AudioBuffer mono(1, frames);
            if (audio.channelCount() > 0) {
                // Takes the mean of the channels, so two channels at 0.6 and 0.2 give 0.4 and the
                // mix cannot be louder than its loudest channel.
                float const scale = 1.0f / static_cast<float>(audio.channelCount());
                for (std::uint64_t c = 0; c < audio.channelCount(); ++c)
                    for (std::uint64_t i = 0; i < frames; ++i)
                        mono.channel(0)[i] += audio.channel(c)[i] * scale;
            }
            double const ratio = context.sampleRate / decoded->sampleRate;
            // Rates that agree to within rounding skip the resampler and keep their frames
            // untouched.
            if (std::abs(ratio - 1.0) > 1e-9)
                mono = resample(mono.block(), decoded->sampleRate, context.sampleRate);
            // Counts frames after resampling, since those are the ones held in memory. The sum is
            // checked after each sample, so loading stops at the first one that goes over.
            total += mono.frameCount();
            if (total > maxTotalFrames)
                return {
                    nullptr,
                    "This instrument's samples are too long to hold in memory (more than 256 M samples)."};
            std::vector<float> data(mono.channel(0), mono.channel(0) + mono.frameCount());
            // Taken before the padding is added: `lengths` holds the playable frames, and end
            // checks must use it instead of data.size().
            instrument->lengths.push_back(data.size());
            data.resize(data.size() + extraFrames, 0.0f);
            instrument->samples.push_back(std::move(data));
            ratios.push_back(ratio);
            // The argument is evaluated before the insertion, so the map's old size is exactly the
            // index of the sample just pushed.
            known = indexOf.emplace(text.sample, static_cast<std::uint32_t>(indexOf.size())).first;
        }
        Zone zone = text.zone;
        zone.sample = known->second;
        double const ratio = ratios[zone.sample];
        std::uint64_t const length = instrument->lengths[zone.sample];
        zone.start = scaled(text.start, ratio);
        if (text.loop) {
            zone.loopStart = scaled(text.loop->first, ratio);
            zone.loopEnd = scaled(text.loop->second, ratio);
        }
        // A start must lie on a real frame, which also refuses an empty sample. A loop end may
        // equal the length because it is exclusive.
        if (zone.start >= length || zone.loopEnd > length)
            return {nullptr,
                    prefix + "its 'start' or 'loop' is past the end of " + inQuotes(text.sample) + "."};
        instrument->zones.push_back(zone);
    }
    instrument->index();
    return {std::make_shared<InstrumentAsset>(std::move(instrument)), {}};
}

std::optional<AssetSummary> summariseInstrument(std::span<std::byte const> bytes) {
    std::string error;
    std::optional<Definition> const definition = parse(bytes, error);
    if (!definition) return std::nullopt;
    std::set<std::string> samples;
    // A layer is a distinct velocity range, so zones that share one across many keys count once.
    std::set<std::pair<std::int32_t, std::int32_t>> layers;
    // Begin at the opposite extremes so that the first zone replaces them; parse() guarantees at
    // least one zone.
    std::int32_t low = 127, high = 0, robins = 1;
    for (ZoneText const& zone : definition->zones) {
        samples.insert(zone.sample);
        layers.emplace(zone.zone.velocityLow, zone.zone.velocityHigh);
        low = std::min(low, zone.zone.keyLow);
        high = std::max(high, zone.zone.keyHigh);
        robins = std::max(robins, zone.zone.roundRobin);
    }
    std::string text = definition->name + ": " + std::to_string(samples.size()) +
                       (samples.size() == 1 ? " sample, " : " samples, ") + noteName(low) + "\u2013" +
                       noteName(high);
    if (layers.size() >= 2) text += ", " + std::to_string(layers.size()) + " velocity layers";
    if (robins >= 2) text += ", " + std::to_string(robins) + " round robins";
    return AssetSummary{std::move(text), -1.0};
}

AssetKind instrumentKind() {
    AssetKind kind;
    kind.id = "instrument";
    kind.name = "instrument";
    kind.extensions = {".kvinst"};
    kind.audio = true;
    kind.decode = decodeInstrument;
    kind.readsRelated = true;
    kind.summarise = summariseInstrument;
    return kind;
}

namespace {
// Registers the kind while static objects are initialised, before main(). The variable exists only
// for that side effect, hence maybe_unused.
[[maybe_unused]] bool const kvAssetKindRegistered = kv::detail::addAssetKind(instrumentKind());
}  // namespace

}  // namespace kv::modules::instrument
