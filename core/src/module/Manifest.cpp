/*
 * Describes a module instance as JSON, covering its identity, ports, parameters, assets, readings,
 * curve and commands. manifestOf takes the parameters from the instance and the rest from its
 * info, and passes the lists to small writers, mostly through listOf. Enumerators are written as
 * words rather than numbers, so the text does not depend on their numeric values. The writers for
 * reading kinds and band shapes throw on an unknown value, and that exception passes out through
 * manifestOf.
 */
#include "kv/module/Manifest.h"

#include "kv/base/Json.h"
#include "kv/module/ModuleInstance.h"

#include <stdexcept>
#include <string>

namespace kv {

namespace {

// Single-precision fields are widened exactly; the library writes the shortest text
// that reads back as the same double (0.35f becomes 0.3499999940395355).
json number(float v) {
    return json(static_cast<double>(v));
}

// Copies the characters, so the JSON does not depend on the storage behind the view.
json text(std::string_view v) {
    return json(std::string(v));
}

// Starting from json::array() makes an empty span come out as [] rather than null.
json texts(std::span<std::string_view const> values) {
    json list = json::array();
    for (std::string_view v : values) list.push_back(text(v));
    return list;
}

// Any kind not named here is written as "continuous", without an error.
char const* kindText(ParamKind kind) {
    switch (kind) {
        case ParamKind::integer:
            return "integer";
        case ParamKind::toggle:
            return "toggle";
        case ParamKind::choice:
            return "choice";
        default:
            return "continuous";
    }
}

// An unlisted unit comes out as "none", so a new enumerator needs its own case or its unit is lost
// from the manifest.
char const* unitText(ParamUnit unit) {
    switch (unit) {
        case ParamUnit::decibels:
            return "decibels";
        case ParamUnit::hertz:
            return "hertz";
        case ParamUnit::milliseconds:
            return "milliseconds";
        case ParamUnit::seconds:
            return "seconds";
        case ParamUnit::percent:
            return "percent";
        case ParamUnit::semitones:
            return "semitones";
        case ParamUnit::cents:
            return "cents";
        case ParamUnit::beatsPerMinute:
            return "beatsPerMinute";
        case ParamUnit::ratio:
            return "ratio";
        default:
            return "none";
    }
}

// Falls back to "linear" for a mapping without its own case.
char const* mappingText(ParamMapping mapping) {
    switch (mapping) {
        case ParamMapping::logarithmic:
            return "logarithmic";
        case ParamMapping::skewed:
            return "skewed";
        default:
            return "linear";
    }
}

// Has no default label, so a compiler that checks switches can point out an enumerator without a
// case. A value outside the enum reaches the throw instead of getting a made-up name.
char const* readingKindText(ReadingKind kind) {
    switch (kind) {
        case ReadingKind::level:
            return "level";
        case ReadingKind::spectrum:
            return "spectrum";
        case ReadingKind::progress:
            return "progress";
        case ReadingKind::state:
            return "state";
        case ReadingKind::waveform:
            return "waveform";
    }
    throw std::out_of_range("a reading kind is outside 0 to 4");
}

// Follows the same pattern as readingKindText: no default label, and a throw for a value outside
// the enum.
char const* bandShapeText(BandShape shape) {
    switch (shape) {
        case BandShape::peak:
            return "peak";
        case BandShape::lowShelf:
            return "lowShelf";
        case BandShape::highShelf:
            return "highShelf";
        case BandShape::lowCut:
            return "lowCut";
        case BandShape::highCut:
            return "highCut";
    }
    throw std::out_of_range("a band shape is outside 0 to 4");
}

json slotJson(AssetSlot const& slot) {
    // The JSON library turns a braced list into an object when all its elements are pairs that
    // begin with a string. An entry that breaks this pattern would turn the whole result into an
    // array.
    return json{{"id", text(slot.id)},
                {"name", text(slot.name)},
                {"kinds", texts(slot.kinds)},
                {"default", text(slot.defaultPath)}};
}

// The count field is published under the key "size".
json readingJson(ReadingSpec const& reading) {
    json object{{"id", text(reading.id)},
                {"name", text(reading.name)},
                {"kind", readingKindText(reading.kind)},
                {"unit", unitText(reading.unit)},
                {"min", number(reading.min)},
                {"max", number(reading.max)},
                {"size", reading.count}};
    // Left out when empty, so a reader must expect the key to be missing. paramJson differs here
    // and writes an empty list.
    if (!reading.choices.empty()) object["choices"] = texts(reading.choices);
    return object;
}

// The shape and frequency are written for all bands, while the other three keys appear only when
// they have text. The frequency, gain and q go out as strings, not numbers.
json bandJson(CurveBand const& band) {
    json object{{"shape", bandShapeText(band.shape)}, {"frequency", text(band.frequency)}};
    if (!band.gain.empty()) object["gain"] = text(band.gain);
    if (!band.q.empty()) object["q"] = text(band.q);
    if (!band.enabled.empty()) object["enabled"] = text(band.enabled);
    return object;
}

json commandJson(ModuleCommand const& command) {
    return json{{"id", text(command.id)}, {"name", text(command.name)}, {"param", text(command.param)}};
}

// T is deduced from a std::span of const elements, and deduction does not convert, so a vector has
// to be made into a span before the call. The order of the items is kept.
template <typename T, typename F>
json listOf(std::span<T const> items, F&& write) {
    json list = json::array();
    for (T const& item : items) list.push_back(write(item));
    return list;
}

}  // namespace

namespace detail {

// Has external linkage, unlike the helpers above, so other code can write a single parameter in
// the form the manifest uses.
json paramJson(ParamSpec const& spec) {
    json choices = texts(spec.choices);
    ParamFlags const& f = spec.flags;
    // The limits, step, mapping and skew are nested under "range" and the booleans under "flags".
    // Floats go through number(), so they are widened in the same way throughout.
    return json{{"id", text(spec.id)},
                {"name", text(spec.name)},
                {"kind", kindText(spec.kind)},
                {"unit", unitText(spec.unit)},
                {"range",
                 {{"min", number(spec.min)},
                  {"max", number(spec.max)},
                  {"step", number(spec.step)},
                  {"mapping", mappingText(spec.mapping)},
                  {"skew", number(spec.skew)}}},
                {"default", number(spec.defaultValue)},
                {"choices", std::move(choices)},
                {"decimals", spec.decimals},
                {"group", text(spec.group)},
                {"flags",
                 {{"automatable", f.automatable},
                  {"hidden", f.hidden},
                  {"tempoSyncable", f.tempoSyncable},
                  {"shapesAssets", f.shapesAssets},
                  {"momentary", f.momentary},
                  {"followsNoiseFloor", f.followsNoiseFloor},
                  {"followsMainsHum", f.followsMainsHum}}}};
}

}  // namespace detail

// Reads the instance without changing it. A new field in the info appears in the manifest only
// once it is added here or in one of the writers.
json manifestOf(ModuleInstance const& instance) {
    ModuleInfo const& info = instance.info();
    json tags = texts(info.tags);
    json params = json::array();
    // params() yields pointers, hence this loop in place of listOf. The parameters keep the order
    // in which the instance lists them.
    for (Param const* p : instance.params()) params.push_back(detail::paramJson(*p));
    json assets = listOf(info.slots, slotJson);
    json readings = listOf(info.readingSpecs, readingJson);
    json curve = listOf(info.bands, bandJson);
    json commands = listOf(info.commandList, commandJson);

    // The lists were built beforehand and are moved in, which spares a second copy of their
    // contents.
    return json{{"id", text(info.id)},
                {"version", info.version},
                {"name", text(info.name)},
                {"category", text(info.category)},
                {"tags", std::move(tags)},
                {"description", text(info.description)},
                {"face", text(info.face)},
                {"pack", text(info.pack)},
                {"ports",
                 {{"inputChannels", info.inputChannels},
                  {"outputChannels", info.outputChannels},
                  {"midiInput", info.midiInput},
                  {"midiOutput", info.midiOutput},
                  {"inputBuses", info.inputBuses},
                  {"outputBuses", info.outputBuses}}},
                {"params", std::move(params)},
                {"assets", std::move(assets)},
                {"readings", std::move(readings)},
                {"curve", std::move(curve)},
                {"commands", std::move(commands)},
                {"heldAudio", text(info.heldAudio)},
                {"listed", info.listed}};
}

}  // namespace kv
