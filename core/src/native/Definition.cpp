/*
 * Turns the C records a native library hands over into descriptions the app owns, or into a
 * message saying why not. libraryRefusal judges the library's record and describe one module's,
 * which in turn sends each parameter through readParam and each reading through readReading. Texts
 * are first copied into the Definition, and views onto them are bound only once the lists have
 * their final size. Messages are phrases without a subject, such as "has no name", because the
 * caller puts the module's label in front.
 */
#include "kv/native/Definition.h"

#include "kv/assets/AssetLocations.h"
#include "kv/native/Text.h"

#include <cmath>
#include <limits>

namespace kv::native {

namespace {

constexpr std::uint32_t interfaceVersion = KV_MODULE_INTERFACE_VERSION;
constexpr std::uint32_t maxModules = KV_MODULE_MAX_MODULES;
constexpr std::uint32_t maxParams = KV_MODULE_MAX_PARAMS;
constexpr std::uint32_t maxReadings = KV_MODULE_MAX_READINGS;
constexpr std::uint32_t maxChannels = KV_MODULE_MAX_CHANNELS;
constexpr std::uint32_t maxBuses = KV_MODULE_MAX_BUSES;
constexpr std::uint32_t maxTags = 16;
constexpr std::uint32_t maxNames = 64;        // options of a choice, values of a state
constexpr std::uint32_t maxReadingSize = 512;
constexpr std::uint32_t maxModuleVersion = 1000000;
// A float holds whole numbers exactly up to 16777216, so within this bound neighbouring whole
// numbers stay distinct and a step of 1 is exact.
constexpr float maxWholeNumber = 1000000.0f;
constexpr std::size_t idLength = 64;          // parameter and reading ids
constexpr std::size_t moduleIdLength = 96;
constexpr std::size_t nameLength = 80;
constexpr std::size_t categoryLength = 32;
constexpr std::size_t tagLength = 32;
constexpr std::size_t descriptionLength = 2000;
constexpr std::size_t faceLength = 256;
// The interface revision a reading kind beyond ours would come from, as the message names it.
constexpr char const* readingKindsVersion = "1.1";

std::string number(std::uint64_t value) { return std::to_string(value); }

// Spelled out as ranges so that the locale plays no part. The bytes of a multi-byte UTF-8
// character match none of them.
bool isLowerWordByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Parameter and reading ids: ASCII letters of either case, digits, '-' and '_'.
std::optional<std::string> idAt(char const* text) {
    auto id = textAt(text, idLength);
    if (!id || id->empty()) return std::nullopt;
    for (char const c : *id) {
        bool const letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '_') return std::nullopt;
    }
    return id;
}

// The id must be the pack's id, a dot, and at least one more character. For the pack "acme",
// "acme.delay" passes, "acme" is too short, and "acmex.delay" fails because the byte after the
// prefix is not a dot. An empty pack id lets nothing through, since an id may not begin with a
// dot.
bool isModuleId(std::string_view id, std::string_view packId) {
    if (id.empty() || id.front() == '.' || id.back() == '.') return false;
    if (id.find("..") != std::string_view::npos) return false;
    for (char const c : id)
        if (!isLowerWordByte(c) && c != '.') return false;
    // The size comparison comes first because it keeps the index id[packId.size()] inside the
    // text.
    return id.size() > packId.size() && id.starts_with(packId) && id[packId.size()] == '.';
}

bool isLowerWord(std::string_view word) {
    if (word.empty()) return false;
    for (char const c : word)
        if (!isLowerWordByte(c)) return false;
    return true;
}

// NaN and infinity fail the first test. 2.5 rounds to 3 and so differs from itself rounded, while
// -3 and 1000000 pass.
bool isWhole(float value) {
    return std::isfinite(value) && std::fabs(value) <= maxWholeNumber && value == std::round(value);
}

}  // namespace

// Returns an empty string on success and a problem phrase otherwise. `texts` and `spec` are
// written only after the last check, so a refusal leaves both as they were. The spec comes back
// without its id, name, group and choices, which describe binds later.
std::string readParam(kv_param const& param, Texts& texts, ParamSpec& spec) {
    auto id = idAt(param.id);
    if (!id) return "has a parameter whose id is not letters, digits, '-' and '_'";
    std::string const label = "parameter " + inQuotes(*id);
    // The framework's own parameters; refused whether or not the module asks for a mix.
    if (*id == "mix" || *id == "bypass") return "has a " + label + ", an id the app keeps for itself";
    auto name = textAt(param.name, nameLength);
    if (!name || name->empty()) return "has a " + label + " with no name";
    std::string group;
    // A null group means the parameter has none and leaves the text empty. A group that is given
    // but unreadable is refused instead of being treated as absent.
    if (param.group != nullptr) {
        auto text = textAt(param.group, nameLength);
        if (!text) return "has a " + label + " whose group cannot be read";
        group = std::move(*text);
    }
    // Without this bound, an unknown number would fall into the switch's default branch below and
    // be read as a continuous parameter. The unit and mapping bounds likewise guard the plain
    // casts into the app's own enums.
    if (param.kind > KV_PARAM_CHOICE) return "has a " + label + " of an unknown kind";
    if (param.unit > KV_UNIT_RATIO) return "has a " + label + " with an unknown unit";
    if (param.mapping > KV_MAPPING_SKEWED) return "has a " + label + " with an unknown mapping";
    // 16 is the first value with a bit above the lowest four. Flags of 17, bits 0 and 4, are
    // refused outright rather than accepted with bit 4 dropped.
    if (param.flags >= 16) return "has a " + label + " with flags this app does not know";
    if ((param.flags & KV_PARAM_MOMENTARY) != 0 && param.kind != KV_PARAM_TOGGLE)
        return "has a momentary " + label + " that is not a toggle";
    if (param.decimals < -1 || param.decimals > 6)
        return "has a " + label + " showing a number of decimals that is not from -1 to 6";

    // Filled locally and copied out at the end, so that a return from the middle of the switch
    // cannot leave the caller a half-written spec.
    ParamSpec result;
    result.kind = static_cast<ParamKind>(param.kind);
    std::vector<std::string> options;
    switch (param.kind) {
        case KV_PARAM_INTEGER:
            if (!isWhole(param.min) || !isWhole(param.max))
                return "has a whole-number " + label + " whose range is not whole numbers";
            // The step in the record is not read for this kind; it is fixed at 1.
            result.min = param.min, result.max = param.max, result.step = 1.0f;
            break;
        case KV_PARAM_TOGGLE:
            // Whatever range and step the record gives for a toggle are ignored.
            result.min = 0.0f, result.max = 1.0f, result.step = 1.0f;
            break;
        case KV_PARAM_CHOICE:
            // The count is tested before readNames runs, so that call never gets a count of zero
            // or one above the limit.
            if (param.choice_count < 1 || param.choice_count > maxNames ||
                !readNames(param.choices, param.choice_count, nameLength, options))
                return "has a choice " + label + " without 1 to " + number(maxNames) + " named options";
            // A single option would give the range 0 to 0, with nothing to choose.
            if (param.choice_count == 1) return "has a choice " + label + " with only one option";
            // The value is the option's index counted from zero: three options give 0 to 2 in
            // steps of 1. The count is at least 2 here, so the unsigned subtraction cannot wrap.
            result.min = 0.0f, result.max = static_cast<float>(param.choice_count - 1), result.step = 1.0f;
            break;
        default:  // continuous
            // A step of -0.0 compares equal to zero and means no snapping, like +0.0.
            if (!std::isfinite(param.min) || !std::isfinite(param.max) || !std::isfinite(param.step) ||
                param.step < 0.0f)
                return "has a " + label + " whose range is not numbers";
            // The skew is looked at only under the skewed mapping, so other mappings may leave any
            // value in that field. Zero, negative numbers, NaN and infinity are all refused.
            if (param.mapping == KV_MAPPING_SKEWED && !(std::isfinite(param.skew) && param.skew > 0.0f))
                return "has a skewed " + label + " whose skew is not above zero";
            result.min = param.min, result.max = param.max, result.step = param.step;
            // Only continuous parameters take over the mapping. For the other kinds it must still
            // be a known number, but the spec keeps its default.
            result.mapping = static_cast<ParamMapping>(param.mapping);
            if (param.mapping == KV_MAPPING_SKEWED) result.skew = param.skew;
            break;
    }
    if (!std::isfinite(param.default_value)) return "has a " + label + " whose default is not a number";

    result.defaultValue = param.default_value;
    result.unit = static_cast<ParamUnit>(param.unit);
    result.decimals = param.decimals;
    result.smoothingSeconds = 0.0;  // the framework never ramps a native parameter
    // The record's flag is the negative of the spec's, so a parameter with no flags set is
    // automatable and has the other three properties off.
    result.flags.automatable = (param.flags & KV_PARAM_NOT_AUTOMATABLE) == 0;
    result.flags.hidden = (param.flags & KV_PARAM_HIDDEN) != 0;
    result.flags.tempoSyncable = (param.flags & KV_PARAM_TEMPO_SYNCABLE) != 0;
    result.flags.momentary = (param.flags & KV_PARAM_MOMENTARY) != 0;
    // Nothing can be refused from here on, so the local texts may be moved out.
    texts.id = std::move(*id);
    texts.name = std::move(*name);
    texts.group = std::move(group);
    texts.names = std::move(options);
    // The views are taken from the strings in their final place in `texts`; they stay good only
    // while that list is neither changed nor resized.
    texts.nameViews.assign(texts.names.begin(), texts.names.end());
    spec = result;
    return {};
}

// Keeps the same contract as readParam: an empty string means success, and both outputs stay
// untouched on a refusal. The id, name and choices of the spec are again left for describe to
// bind.
std::string readReading(kv_reading const& reading, Texts& texts, ReadingSpec& spec) {
    auto id = idAt(reading.id);
    if (!id) return "has a reading whose id is not letters, digits, '-' and '_'";
    std::string const label = "reading " + inQuotes(*id);
    auto name = textAt(reading.name, nameLength);
    if (!name || name->empty()) return "has a " + label + " with no name";
    // The waveform is the highest kind accepted. A larger number would otherwise reach the default
    // branch below and pass as a spectrum.
    if (reading.kind > KV_READING_WAVEFORM)
        return "has a " + label + " of an unknown kind (one from a later version of the module interface than " +
               readingKindsVersion + "?)";
    if (reading.unit > KV_UNIT_RATIO) return "has a " + label + " with an unknown unit";
    if (!std::isfinite(reading.min) || !std::isfinite(reading.max))
        return "has a " + label + " whose span is not numbers";
    // The general limit for every kind; the switch below narrows it for all but the spectrum.
    if (reading.size < 1 || reading.size > maxReadingSize)
        return "has a " + label + " whose size is not from 1 to " + number(maxReadingSize);

    std::vector<std::string> values;
    switch (reading.kind) {
        case KV_READING_PROGRESS:
            if (reading.size != 2) return "has a " + label + " of the wrong size for its kind";
            break;
        case KV_READING_LEVEL:
        case KV_READING_STATE:
            if (reading.size != 1) return "has a " + label + " of the wrong size for its kind";
            break;
        // A size of 5 is one value plus two columns. A size of 1 is too small to hold a column,
        // and 4 is even, so one column would lack its partner.
        case KV_READING_WAVEFORM:
            // One value, then a low and a high per column.
            if (reading.size < 3 || reading.size % 2 == 0)
                return "has a waveform " + label + " whose size is not 1 + 2 x its columns";
            // Equal or reversed ends are refused for this kind alone; the other kinds need only
            // finite ends.
            if (!(reading.min < reading.max)) return "has a waveform " + label + " whose span is empty";
            break;
        default:  // spectrum: any size
            break;
    }
    if (reading.kind == KV_READING_STATE) {
        if (reading.value_name_count < 1 || reading.value_name_count > maxNames ||
            !readNames(reading.value_names, reading.value_name_count, nameLength, values))
            return "has a state " + label + " without 1 to " + number(maxNames) + " named values";
    } else if (reading.value_name_count > 0) {
        // Names on any other kind are refused rather than ignored, and the decision rests on the
        // count alone, without touching the pointer.
        return "has a " + label + " that names values without being a state";
    }

    texts.id = std::move(*id);
    texts.name = std::move(*name);
    // Texts serves parameters and readings alike, but a reading has no group.
    texts.group.clear();
    texts.names = std::move(values);
    texts.nameViews.assign(texts.names.begin(), texts.names.end());
    spec = ReadingSpec{};
    spec.kind = static_cast<ReadingKind>(reading.kind);
    spec.unit = static_cast<ParamUnit>(reading.unit);
    spec.min = reading.min;
    spec.max = reading.max;
    spec.count = reading.size;
    return {};
}

// Returns null with `error` set when the module is refused. `module` must not be null, which
// factoriesOf checks beforehand. `label` is replaced as soon as the id is known to be good, so
// earlier errors carry the caller's label and later ones name the module by its id.
std::shared_ptr<Definition const> describe(kv_module const* module, std::string_view packId,
                                           std::shared_ptr<void const> library, std::string& label,
                                           std::string& error) {
    // Only the size is read before it is known that the record is as long as ours.
    if (module->size != sizeof(kv_module)) {
        error = "was built for another layout of the module interface (its description is " +
                number(module->size) + " bytes, not " + number(sizeof(kv_module)) + ")";
        return nullptr;
    }
    auto definition = std::make_shared<Definition>();
    Definition& d = *definition;
    // From here on the checks read this copy rather than the library's record. Its pointers still
    // lead into the library, for the texts, the lists and the functions alike.
    d.module = *module;
    // Holding the library here keeps those pointers valid for as long as anyone holds the
    // definition.
    d.library = std::move(library);
    d.packId = std::string(packId);
    kv_module const& m = d.module;

    auto id = textAt(m.id, moduleIdLength);
    if (!id || !isModuleId(*id, packId)) {
        error = "has an id that is not lowercase words separated by dots starting with the pack's id (" +
                std::string(packId) + ".\u2026)";
        return nullptr;
    }
    d.id = std::move(*id);
    label = "the native module " + inQuotes(d.id);

    auto name = textAt(m.name, nameLength);
    if (!name || name->empty()) {
        error = "has no name";
        return nullptr;
    }
    d.name = std::move(*name);
    auto category = textAt(m.category, categoryLength);
    if (!category || !isLowerWord(*category)) {
        error = "has a category that is not a lowercase word";
        return nullptr;
    }
    d.category = std::move(*category);
    if (m.description != nullptr) {
        auto description = textAt(m.description, descriptionLength);
        if (!description) {
            error = "has a description that cannot be read";
            return nullptr;
        }
        d.description = std::move(*description);
    }
    if (m.face != nullptr) {
        auto face = textAt(m.face, faceLength);
        // A leading '@' is refused because that is how a path naming a pack begins.
        // "faces/delay.json" in the pack "acme" is stored as "@acme/faces/delay.json", and the
        // loader strips that prefix again when it looks for the file.
        if (!face || !isSafeAssetPath(*face) || face->starts_with('@') || !face->ends_with(".json")) {
            error = "has a face that is not a .json file inside the pack";
            return nullptr;
        }
        // Stored as the pack's own asset path, so the interface finds it inside this pack.
        d.face = "@" + d.packId + "/" + *face;
    }
    if (m.version < 1 || m.version > maxModuleVersion) {
        error = "has a version that is not a whole number from 1";
        return nullptr;
    }
    if (m.tag_count > maxTags || !readNames(m.tags, m.tag_count, tagLength, d.tags)) {
        error = "has tags that are not a list of up to " + number(maxTags) + " words";
        return nullptr;
    }
    // A module may have no inputs, but it must have at least one output.
    if (m.inputs > maxChannels || m.outputs < 1 || m.outputs > maxChannels) {
        error = "needs from 1 to " + number(maxChannels) + " output channels, and no more inputs";
        return nullptr;
    }
    if (m.input_buses < 1 || m.input_buses > maxBuses || m.output_buses < 1 || m.output_buses > maxBuses) {
        error = "needs from 1 to " + number(maxBuses) + " buses each way";
        return nullptr;
    }
    // Only the lowest three bits are accepted, so 7 passes and 8 is refused.
    if (m.flags >= 8) {
        error = "has flags this app does not know";
        return nullptr;
    }
    bool const mixControl = (m.flags & KV_MODULE_MIX_CONTROL) != 0;
    bool const tailsOnBypass = (m.flags & KV_MODULE_TAILS_ON_BYPASS) != 0;
    if (mixControl && tailsOnBypass) {
        error = "asks for both a mix control and tails on bypass, which do not go together";
        return nullptr;
    }
    // A null list is fine when the count is zero. Bounding the count here also keeps the resizes
    // below small, whatever number the record holds.
    if (m.param_count > maxParams || (m.param_count > 0 && m.params == nullptr)) {
        error = "does not list its parameters (up to " + number(maxParams) + ")";
        return nullptr;
    }
    if (m.reading_count > maxReadings || (m.reading_count > 0 && m.readings == nullptr)) {
        error = "does not list its readings (up to " + number(maxReadings) + ")";
        return nullptr;
    }

    // Sized once before any is filled: the views bound below must never move.
    d.paramTexts.resize(m.param_count);
    d.paramSpecs.resize(m.param_count);
    for (std::uint32_t i = 0; i < m.param_count; ++i) {
        std::string problem = readParam(m.params[i], d.paramTexts[i], d.paramSpecs[i]);
        if (!problem.empty()) {
            error = std::move(problem);
            return nullptr;
        }
        // Compares with the parameters already read, so the message names the later of two equals.
        // The comparison is exact: "Gain" and "gain" are different ids. Readings are compared
        // among themselves, so a reading may share a parameter's id.
        for (std::uint32_t k = 0; k < i; ++k)
            if (d.paramTexts[k].id == d.paramTexts[i].id) {
                error = "uses the parameter id " + inQuotes(d.paramTexts[i].id) + " twice";
                return nullptr;
            }
    }
    d.readingTexts.resize(m.reading_count);
    d.readingSpecs.resize(m.reading_count);
    for (std::uint32_t i = 0; i < m.reading_count; ++i) {
        std::string problem = readReading(m.readings[i], d.readingTexts[i], d.readingSpecs[i]);
        if (!problem.empty()) {
            error = std::move(problem);
            return nullptr;
        }
        for (std::uint32_t k = 0; k < i; ++k)
            if (d.readingTexts[k].id == d.readingTexts[i].id) {
                error = "uses the reading id " + inQuotes(d.readingTexts[i].id) + " twice";
                return nullptr;
            }
    }

    // Binding waits until now because readParam and readReading overwrite the whole spec. A short
    // string may keep its characters inside the string object itself, so resizing paramTexts or
    // readingTexts after this point would leave the views dangling.
    for (std::size_t i = 0; i < d.paramSpecs.size(); ++i) {
        Texts const& texts = d.paramTexts[i];
        ParamSpec& spec = d.paramSpecs[i];
        spec.id = texts.id;
        spec.name = texts.name;
        spec.group = texts.group;
        spec.choices = texts.nameViews;
    }
    for (std::size_t i = 0; i < d.readingSpecs.size(); ++i) {
        Texts const& texts = d.readingTexts[i];
        ReadingSpec& spec = d.readingSpecs[i];
        spec.id = texts.id;
        spec.name = texts.name;
        spec.choices = texts.nameViews;
    }
    d.tagViews.assign(d.tags.begin(), d.tags.end());

    if (m.create == nullptr || m.destroy == nullptr || m.prepare == nullptr || m.reset == nullptr ||
        m.process == nullptr) {
        error = "lacks one of create, destroy, prepare, reset and process";
        return nullptr;
    }
    // The read function is required only of a module that lists readings.
    if (m.reading_count > 0 && m.read == nullptr) {
        error = "has readings but no read function";
        return nullptr;
    }
    // Both or neither: a state that could be saved but not loaded, or the reverse, is refused.
    if ((m.save_state == nullptr) != (m.load_state == nullptr)) {
        error = "has only one of save_state and load_state";
        return nullptr;
    }

    // Filled last, when nothing can be refused any more, from the definition's own members rather
    // than from the library's memory.
    ModuleInfo& info = d.info;
    info.id = d.id;
    info.version = m.version;
    info.name = d.name;
    info.category = d.category;
    info.tags = d.tagViews;
    info.description = d.description;
    info.inputChannels = m.inputs;
    info.outputChannels = m.outputs;
    info.midiInput = (m.flags & KV_MODULE_MIDI_INPUT) != 0;
    // MIDI output, slots, bands, commands and held audio are set to none for every native module,
    // whatever its record says.
    info.midiOutput = false;
    info.inputBuses = m.input_buses;
    info.outputBuses = m.output_buses;
    info.face = d.face;
    info.mixControl = mixControl;
    info.tailsOnBypass = tailsOnBypass;
    info.slots = {};
    info.readingSpecs = d.readingSpecs;
    info.bands = {};
    info.pack = d.packId;
    info.commandList = {};
    info.heldAudio = {};
    info.listed = true;
    return definition;
}

// An empty result means the record may be used. The order matters: version and size settle the
// layout before the count and the list are read. Null entries inside the list are not looked for
// here; factoriesOf skips them one by one.
std::optional<std::string> libraryRefusal(kv_library const* record) {
    if (record == nullptr)
        return "does not speak version " + number(interfaceVersion) +
               " of the module interface, the one this app speaks";
    // The version comes first: a library of another version may have another layout too.
    if (record->version != interfaceVersion)
        return "was built for version " + number(record->version) +
               " of the module interface, and this app speaks version " + number(interfaceVersion);
    if (record->size != sizeof(kv_library)) return "was built for another layout of the module interface";
    if (record->count < 1 || record->count > maxModules || record->modules == nullptr)
        return "does not hold from 1 to " + number(maxModules) + " modules";
    return std::nullopt;
}

}  // namespace kv::native
