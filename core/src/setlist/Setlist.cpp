#include "kv/setlist/Setlist.h"

#include <array>
#include <string_view>

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/preset/LibraryPath.h"

namespace kv::setlist {
namespace {

constexpr std::uint64_t currentFormat = 1;
constexpr std::size_t maxNameBytes = 120;
constexpr std::size_t maxSteps = 200;
constexpr std::size_t maxKeyBytes = 40;
constexpr std::size_t maxNotesBytes = 2000;
constexpr double lowestTempo = 20.0;
constexpr double highestTempo = 300.0;

constexpr std::array<std::string_view, 4> fileKeys = {"format", "name", "programChange", "steps"};
constexpr std::array<std::string_view, 5> stepKeys = {"preset", "scene", "tempo", "key", "notes"};

/// True when `key` is absent; false when it is present and not a text; else whether the
/// text fits in `maxBytes` bytes (bytes of UTF-8, not characters).
bool textWithin(json const& object, std::string_view key, std::size_t maxBytes) noexcept {
    json const* member = jsonRead::find(object, key);
    if (member == nullptr) return true;
    return member->is_string() && member->get_ref<std::string const&>().size() <= maxBytes;
}

std::string textOr(json const& object, std::string_view key) {
    return jsonRead::text(object, key);
}

/// The first key of `object` (objects keep their keys in byte order) that is not known.
template <std::size_t count>
std::optional<std::string> unknownKey(json const& object, std::array<std::string_view, count> const& known) {
    for (auto const& [key, value] : object.get_ref<json::object_t const&>()) {
        bool isKnown = false;
        for (std::string_view const name : known) isKnown = isKnown || key == name;
        if (!isKnown) return key;
    }
    return std::nullopt;
}

/// A step's preset is only ever a library path: the preset library resolves it inside
/// its own folders, so a setlist from elsewhere can't name an arbitrary file.
bool isPresetPath(std::string_view path) noexcept {
    return preset::isLibraryPath(path);
}

/// The "format" when it is a JSON integer of at least 1, else nothing. Parsed texts give
/// unsigned numbers, values built in code signed ones; both count.
std::optional<std::uint64_t> formatOf(json const& document) noexcept {
    json const* format = jsonRead::find(document, "format");
    if (format == nullptr || !format->is_number_integer()) return std::nullopt;
    if (format->is_number_unsigned()) {
        auto const value = format->get<std::uint64_t>();
        return value >= 1 ? std::optional(value) : std::nullopt;
    }
    auto const value = format->get<std::int64_t>();
    return value >= 1 ? std::optional(static_cast<std::uint64_t>(value)) : std::nullopt;
}

std::optional<std::string> stepProblem(json const& step) {
    if (!step.is_object()) return " is not an object";
    if (auto key = unknownKey(step, stepKeys)) return ": unknown setting '" + *key + "'";
    json const* preset = jsonRead::find(step, "preset");
    if (preset == nullptr || !preset->is_string() || !isPresetPath(preset->get_ref<std::string const&>()))
        return ": 'preset' names a preset in the library (presets/\u2026.kvpreset)";
    if (json const* scene = jsonRead::find(step, "scene");
        scene != nullptr && !jsonRead::isWholeIn(*scene, 0, 7))
        return ": 'scene' is a whole number from 0 to 7";
    if (!jsonRead::absentOrNumberWithin(step, "tempo", lowestTempo, highestTempo))
        return ": 'tempo' runs from 20 to 300";
    if (!textWithin(step, "key", maxKeyBytes)) return ": 'key' is text of at most 40 bytes";
    if (!textWithin(step, "notes", maxNotesBytes)) return ": 'notes' is text of at most 2000 bytes";
    return std::nullopt;
}

Step stepFrom(json const& step) {
    Step result;
    result.preset = textOr(step, "preset");
    if (json const* scene = jsonRead::find(step, "scene")) result.scene = scene->get<std::int32_t>();
    if (json const* tempo = jsonRead::find(step, "tempo")) result.tempo = tempo->get<double>();
    result.key = textOr(step, "key");
    result.notes = textOr(step, "notes");
    return result;
}

}  // namespace

ReadResult ReadResult::success(Setlist value) {
    return ReadResult{std::move(value), {}};
}
ReadResult ReadResult::failure(std::string message) {
    return ReadResult{std::nullopt, std::move(message)};
}

ReadResult read(json const& document) {
    if (!document.is_object()) return ReadResult::failure("a setlist is a JSON object");
    std::optional<std::uint64_t> const format = formatOf(document);
    if (!format) return ReadResult::failure("a setlist needs a 'format' (a whole number from 1)");
    // Setlists have no migrations: a newer file is refused whole, before its keys are
    // judged by this version's rules.
    if (*format > currentFormat)
        return ReadResult::failure("this setlist was written by a newer version of Korvel (format " +
                                   std::to_string(*format) + ")");
    if (auto key = unknownKey(document, fileKeys))
        return ReadResult::failure("unknown setting '" + *key + "'");
    if (!textWithin(document, "name", maxNameBytes))
        return ReadResult::failure("'name' is text of at most 120 bytes");
    json const* programChange = jsonRead::find(document, "programChange");
    if (programChange != nullptr && !programChange->is_boolean())
        return ReadResult::failure("'programChange' is true or false");
    json const* steps = jsonRead::find(document, "steps");
    if (steps == nullptr || !steps->is_array() || steps->size() > maxSteps)
        return ReadResult::failure("'steps' is a list of at most 200 steps");

    Setlist setlist;
    setlist.name = textOr(document, "name");
    setlist.programChange = programChange != nullptr && programChange->get<bool>();
    setlist.steps.reserve(steps->size());
    std::size_t number = 0;
    for (json const& step : *steps) {
        ++number;
        if (auto problem = stepProblem(step))
            return ReadResult::failure("step " + std::to_string(number) + *problem);
        setlist.steps.push_back(stepFrom(step));
    }
    return ReadResult::success(std::move(setlist));
}

json toJson(Setlist const& setlist) {
    json steps = json::array();
    for (Step const& step : setlist.steps) {
        json item = {{"preset", step.preset}, {"key", step.key}, {"notes", step.notes}};
        if (step.scene) item["scene"] = *step.scene;
        if (step.tempo) item["tempo"] = *step.tempo;  // a double: 120 is written as 120.0
        steps.push_back(std::move(item));
    }
    return json{{"format", currentFormat},
                {"name", setlist.name},
                {"programChange", setlist.programChange},
                {"steps", std::move(steps)}};
}

}  // namespace kv::setlist
