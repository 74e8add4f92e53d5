/*
 * Checks, reads, applies and edits the list that ties MIDI input to targets in a session. The
 * validators return nullopt for valid JSON and otherwise a message, and listOf runs the same check
 * on an element before turning it into a Mapping. The function respond turns an input into a new
 * value according to the mapping's shape. For learning, learnable picks a source out of an event,
 * defaultMode and makeMapping produce the JSON, and learnOperations gives the edits that put it in
 * the list.
 */
#include "kv/mappings/Mappings.h"

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/module/ParamSpec.h"

#include <algorithm>
#include <cmath>

namespace kv::mappings {

namespace {

using jsonRead::find;

constexpr std::int64_t maxStep = 1023;
constexpr std::int64_t maxMacro = 7;

// The position of the name in the array becomes the enum value, so the third name gives the
// enumerator with value 2. The name arrays must therefore keep the order of their enums. A
// missing, non-string or unknown value gives nullopt.
template <typename Enum, std::size_t count>
std::optional<Enum> enumOf(json const* value, std::array<std::string_view, count> const& names) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    auto const found = std::find(names.begin(), names.end(), value->get_ref<std::string const&>());
    if (found == names.end()) return std::nullopt;
    return static_cast<Enum>(found - names.begin());
}

// An empty string passes; only presence and type are checked.
bool textAt(json const& object, std::string_view key) {
    json const* value = find(object, key);
    return value != nullptr && value->is_string();
}

/// A whole number from 0 to `high`; an absent member passes unless it is required.
bool wholeWithin(json const& object, std::string_view key, std::int64_t high, bool required) {
    json const* value = find(object, key);
    if (value == nullptr) return !required;
    return jsonRead::isWholeIn(*value, 0, high);
}

/// An optional number from `lower` to 1, both ends included.
bool numberWithin(json const& object, std::string_view key, double lower) {
    return jsonRead::absentOrNumberWithin(object, key, lower, 1.0);
}

float numberOr(json const& object, std::string_view key, float fallback) {
    return jsonRead::floatOr(object, key, fallback);
}

// Has no range check of its own. listOf calls it after validateMapping has accepted the element.
std::int32_t intOr(json const& object, std::string_view key, std::int32_t fallback) {
    json const* value = find(object, key);
    return value != nullptr && value->is_number_integer() ? value->get<std::int32_t>() : fallback;
}

// An absent member reads as an empty string, so a preset mapping without a track ends up with an
// empty track.
std::string textOr(json const& object, std::string_view key) {
    json const* value = find(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string{};
}

/// A step value: 0..1023, or "next" (-1) or "previous" (-2).
std::optional<std::int32_t> sceneOf(json const* value) {
    if (value == nullptr) return std::nullopt;
    // The numeric range starts at 0, so a literal -1 is refused and the negative codes can be
    // reached through the words alone.
    if (jsonRead::isWholeIn(*value, 0, maxStep)) return value->get<std::int32_t>();
    if (value->is_string()) {
        auto const& text = value->get_ref<std::string const&>();
        if (text == "next") return nextStep;
        if (text == "previous") return previousStep;
    }
    return std::nullopt;
}

// Shared by validateMapping and validateTarget, so a missing target and one of unknown type give
// the same complaint.
std::string const targetTypeMessage =
    "mappings: a mapping's 'target' has a 'type' (\"param\", \"macro\", \"scene\", \"preset\", \"command\" "
    "or "
    "\"setlist\")";

// Stops at the first complaint. Members it does not know are ignored, and 'min' may be larger than
// 'max', which respond has to allow for.
std::optional<std::string> validateMapping(json const& mapping) {
    if (!mapping.is_object()) return "mappings: every mapping is an object";
    json const* source = find(mapping, "source");
    // The order of the tests matters: the pointer is dereferenced only once it is known to be an
    // object. The channel may be absent and is then read as 0, while the number is required.
    bool const sourceOk =
        source != nullptr && source->is_object() && enumOf<SourceType>(find(*source, "type"), sourceNames) &&
        wholeWithin(*source, "channel", 16, false) && wholeWithin(*source, "number", 127, true);
    if (!sourceOk)
        return "mappings: a mapping's 'source' has a 'type' (\"cc\", \"note\" or \"program\"), a 'channel' "
               "from 0 "
               "to 16 and a 'number' from 0 to 127";
    json const* target = find(mapping, "target");
    if (target == nullptr) return targetTypeMessage;
    if (auto complaint = validateTarget(*target)) return complaint;
    if (json const* mode = find(mapping, "mode"); mode != nullptr && !enumOf<Mode>(mode, modeNames))
        return "mappings: 'mode' is \"absolute\", \"toggle\", \"momentary\" or \"relative\"";
    if (!numberWithin(mapping, "min", 0.0) || !numberWithin(mapping, "max", 0.0))
        return "mappings: 'min' and 'max' run from 0 to 1";
    if (!numberWithin(mapping, "curve", -1.0)) return "mappings: 'curve' runs from -1 to 1";
    if (json const* invert = find(mapping, "invert"); invert != nullptr && !invert->is_boolean())
        return "mappings: 'invert' is true or false";
    return std::nullopt;
}

}  // namespace

// The length is checked before the elements, so an overlong list is refused without looking into
// it.
std::optional<std::string> validate(json const& section) {
    if (!section.is_array() || section.size() > maxMappings)
        return "'mappings' is a list of at most " + std::to_string(maxMappings);
    for (auto const& mapping : section)
        if (auto complaint = validateMapping(mapping)) return complaint;
    return std::nullopt;
}

// The type decides which other members are needed; members belonging to another type are not
// looked at.
std::optional<std::string> validateTarget(json const& target) {
    auto const type =
        target.is_object() ? enumOf<TargetType>(find(target, "type"), targetNames) : std::nullopt;
    if (!type) return targetTypeMessage;
    switch (*type) {
        case TargetType::param:
            if (!textAt(target, "track") || !textAt(target, "node") || !textAt(target, "param"))
                return "mappings: a parameter target names a 'track', 'node' and 'param'";
            break;
        case TargetType::macro:
            if (!wholeWithin(target, "macro", maxMacro, true))
                return "mappings: a macro target's 'macro' runs from 0 to " + std::to_string(maxMacro);
            break;
        case TargetType::scene:
            if (!textAt(target, "track") || !sceneOf(find(target, "scene")))
                return "mappings: a scene target names a 'track' and a 'scene' (a number, \"next\" or "
                       "\"previous\")";
            break;
        case TargetType::preset:
            // The track is optional here, but one that is present must be text.
            if (!textAt(target, "path") || (find(target, "track") != nullptr && !textAt(target, "track")))
                return "mappings: a preset target names a 'path' (and perhaps a 'track')";
            break;
        case TargetType::command: {
            json const* command = find(target, "command");
            bool const known = command != nullptr && command->is_string() &&
                               std::find(commands.begin(), commands.end(),
                                         command->get_ref<std::string const&>()) != commands.end();
            if (!known)
                return "mappings: a command target names a 'command' (\"catcher.keep\", \"trainer.start\", "
                       "\"trainer.stop\", \"trainer.toggle\", or a looper's \"looper.record\", "
                       "\"looper.play\", "
                       "\"looper.stop\", \"looper.undo\", \"looper.redo\", \"looper.clear\")";
            break;
        }
        case TargetType::setlist:
            // Steps follow the same rule as scenes, so "next" and "previous" work here too.
            if (!sceneOf(find(target, "step")))
                return "mappings: a setlist target names a 'step' (a number, \"next\" or \"previous\")";
            break;
    }
    return std::nullopt;
}

// More lenient than validate: a bad element is skipped and the rest still load, and elements past
// maxMappings are ignored. A session without a list gives an empty result.
std::vector<Mapping> listOf(json const& session) {
    std::vector<Mapping> result;
    json const* list = find(session, "mappings");
    if (list == nullptr || !list->is_array()) return result;
    for (std::size_t i = 0; i < list->size() && i < maxMappings; ++i) {
        json const& element = (*list)[i];
        if (validateMapping(element)) continue;  // its index stays used: positions match the array
        // Indexing a const object needs the key to exist. validateMapping has just confirmed both
        // members.
        json const& source = element["source"];
        json const& target = element["target"];
        Mapping mapping;
        mapping.position = i;
        // The optionals here and in the switch below are dereferenced without a test, because
        // validateMapping has accepted the same members through the same lookups. A check loosened
        // there would make these reads undefined.
        mapping.source.type = *enumOf<SourceType>(find(source, "type"), sourceNames);
        mapping.source.channel = intOr(source, "channel", 0);
        mapping.source.number = intOr(source, "number", 0);
        mapping.type = *enumOf<TargetType>(find(target, "type"), targetNames);
        mapping.target.track = textOr(target, "track");
        switch (mapping.type) {
            case TargetType::param:
                mapping.target.node = textOr(target, "node");
                mapping.target.param = textOr(target, "param");
                break;
            case TargetType::macro:
                mapping.macro = intOr(target, "macro", 0);
                break;
            case TargetType::scene:
                mapping.step = *sceneOf(find(target, "scene"));
                break;
            case TargetType::preset:
                mapping.path = textOr(target, "path");
                break;
            case TargetType::command:
                mapping.command = textOr(target, "command");
                break;
            case TargetType::setlist:
                mapping.step = *sceneOf(find(target, "step"));
                break;
        }
        // Members left out give an absolute mapping over the full range 0 to 1 with curve 0.
        // makeMapping leaves out the shape's numbers and depends on these defaults.
        mapping.shape.mode = enumOf<Mode>(find(element, "mode"), modeNames).value_or(Mode::absolute);
        mapping.shape.min = numberOr(element, "min", 0.0f);
        mapping.shape.max = numberOr(element, "max", 1.0f);
        mapping.shape.curve = numberOr(element, "curve", 0.0f);
        json const* invert = find(element, "invert");
        mapping.shape.invert = invert != nullptr && invert->is_boolean() && invert->get<bool>();
        result.push_back(std::move(mapping));
    }
    return result;
}

// Returns the target's new value, or nullopt when the input should leave it alone. The caller
// works out the press and release edges and supplies the current value, so no state is kept
// between calls.
std::optional<float> respond(Shape const& shape, Input input, bool pressed, bool released,
                             float current) noexcept {
    // Used by momentary mode: with min 0.2 and max 0.9, an inverted mapping gives 0.2 while held
    // and 0.9 after release.
    float const on = shape.invert ? shape.min : shape.max;
    float const off = shape.invert ? shape.max : shape.min;
    switch (shape.mode) {
        case Mode::absolute: {
            float x = static_cast<float>(input.value) / 127.0f;
            // The input is flipped before the curve is applied, so an inverted 127 enters the
            // curve as 0.
            if (shape.invert) x = 1.0f - x;
            return automation::shape(x, shape.min, shape.max, shape.curve);
        }
        case Mode::toggle:
            if (!pressed) return std::nullopt;
            // Goes to the end farther from the current value. With min 0 and max 1, a current 0.8
            // goes to 0, and a tie at 0.5 goes to 1. Inversion makes no difference in this mode.
            return std::abs(current - shape.max) < std::abs(current - shape.min) ? shape.min : shape.max;
        case Mode::momentary:
            if (pressed) return std::clamp(on, 0.0f, 1.0f);
            if (released) return std::clamp(off, 0.0f, 1.0f);
            return std::nullopt;
        case Mode::relative: {
            // Controllers send relative steps as 7-bit two's complement: 1..63 up, 127..64 down.
            int steps =
                input.controller ? (input.value < 64 ? input.value : input.value - 128) : (pressed ? 1 : 0);
            // Covers a note's release as well as a controller value of 0.
            if (steps == 0) return std::nullopt;
            if (shape.invert) steps = -steps;
            // std::clamp requires ordered bounds, and a valid mapping may have min above max.
            float const lo = std::min(shape.min, shape.max);
            float const hi = std::max(shape.min, shape.max);
            // One step is 1/127 of the mapped range: from 0 to 0.5 it moves the value by about
            // 0.004.
            return std::clamp(current + (hi - lo) * static_cast<float>(steps) / 127.0f, lo, hi);
        }
    }
    return std::nullopt;
}

// Gives the source to learn from an event, or nullopt when the event does not qualify for this
// target.
std::optional<Source> learnable(MidiEvent const& event, json const& target) {
    // A data byte past 127 would make a source no mapping accepts: learning waits on.
    if (!event.hasValidData()) return std::nullopt;
    // Channels count from 1, so status 0xB2 gives channel 3. System messages carry no channel and
    // give 0.
    std::int32_t const channel =
        event.size > 0 && event.status >= 0x80 && event.status <= 0xEF ? (event.status & 0x0F) + 1 : 0;
    std::uint8_t const kind = event.status & 0xF0;
    if (event.size == 3 && kind == 0xB0) return Source{SourceType::cc, channel, event.data1};
    // A note-on with velocity 0 is a note-off in MIDI, so letting go of a key is not learned.
    if (event.size == 3 && kind == 0x90 && event.data2 > 0)
        return Source{SourceType::note, channel, event.data1};
    // A program change has no value byte beside its number, so it is accepted for targets that
    // trigger something but not for a parameter or a macro.
    if (event.size == 2 && kind == 0xC0) {
        auto const type =
            target.is_object() ? enumOf<TargetType>(find(target, "type"), targetNames) : std::nullopt;
        // value(), not *: g++ at -Os takes the inlined dereference for an uninitialised read.
        if (type && type.value() != TargetType::param && type.value() != TargetType::macro)
            return Source{SourceType::program, channel, event.data1};
    }
    return std::nullopt;
}

// The bypass parameter is recognised by its id, so it gets toggle mode even when spec is null. The
// momentary flag is tested before the kind, so a toggle parameter with that flag becomes
// momentary.
Mode defaultMode(json const& target, ParamSpec const* spec) {
    json const* type = find(target, "type");
    if (type == nullptr || !type->is_string() || *type != "param") return Mode::absolute;
    json const* param = find(target, "param");
    if (param != nullptr && param->is_string() && *param == "bypass") return Mode::toggle;
    if (spec != nullptr && spec->flags.momentary) return Mode::momentary;
    if (spec != nullptr && spec->kind == ParamKind::toggle) return Mode::toggle;
    return Mode::absolute;
}

// The source type indexes the name array without a bounds check, so it must be a real enumerator.
json makeMapping(Source const& source, json const& target, Mode mode) {
    json mapping{
        {"source",
         {{"type", sourceNames[static_cast<std::size_t>(source.type)]},
          {"channel", source.channel},
          {"number", source.number}}},
        {"target", target},
    };
    // The other target types get no 'mode' member, and listOf then reads them as absolute.
    json const* type = find(target, "type");
    if (type != nullptr && type->is_string() && (*type == "param" || *type == "macro"))
        mapping["mode"] = nameOf(mode);
    return mapping;
}

std::string_view nameOf(Mode mode) noexcept {
    // A value outside the enum falls back to the first name, so the array is never read past its
    // end.
    auto const index = static_cast<std::size_t>(mode);
    return index < modeNames.size() ? modeNames[index] : modeNames[0];
}

// Replaces all mappings of the same target with the new one. The session itself is not changed;
// the operations must be applied in the order given.
std::vector<Operation> learnOperations(json const& session, json const& mapping) {
    std::vector<Operation> operations;
    json const* list = find(session, "mappings");
    // Without a usable list there is nothing to insert into, so the whole list is set with its
    // single element.
    if (list == nullptr || !list->is_array()) {
        operations.push_back(Operation::set("/mappings", json::array({mapping})));
        return operations;
    }
    json const* wanted = find(mapping, "target");
    // The conditional produces a temporary copy, which the reference keeps alive until the
    // function returns. A mapping without a target compares as JSON null.
    json const& newTarget = wanted != nullptr ? *wanted : json{};
    std::size_t const count = list->size();
    std::size_t removed = 0;
    // Highest index first, so that each path still names its element when applied in order.
    for (std::size_t i = count; i-- > 0;) {
        json const& element = (*list)[i];
        if (!element.is_object()) continue;
        json const* target = find(element, "target");
        if ((target != nullptr ? *target : json{}) == newTarget) {
            operations.push_back(Operation::remove("/mappings/" + std::to_string(i)));
            ++removed;
        }
    }
    // The index is the end of the list after the removals: five elements with two removed give
    // /mappings/3. It would be wrong if the insertion ran before them.
    operations.push_back(Operation::insert("/mappings/" + std::to_string(count - removed), mapping));
    return operations;
}

}  // namespace kv::mappings
