/*
 * Turns a module preset into JSON and back, and builds one from a node's JSON. Checking is all on
 * the reading side: read refuses at the first problem with a text for the user, and fills a preset
 * only once every check has passed, while toJson writes what it is given. The library therefore
 * sends a preset through toJson and then read before it saves, so that a save meets the same rules
 * as a load. capture applies none of these limits itself.
 */
#include "kv/modulepreset/ModulePreset.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "Numbers.h"
#include "kv/assets/AssetLocations.h"
#include "kv/base/JsonRead.h"
#include "kv/modulepreset/ModulePresetPath.h"
#include "kv/registry/ModuleRegistry.h"

namespace kv::modulepreset {
namespace {

// read accepts formats from 1 up to this number and refuses higher ones as newer.
constexpr int writtenFormat = 1;
// The refusal texts in read spell out most of these limits as plain numbers, so a changed limit
// needs its text changed too.
constexpr std::size_t maxNameBytes = 120;
constexpr std::size_t maxDescriptionBytes = 2000;
constexpr std::int64_t maxModuleVersion = 1000000;
constexpr std::size_t maxParams = 256;
constexpr std::size_t maxAssets = 16;
constexpr std::size_t maxKeyBytes = 64;

ReadResult refused(std::string text) {
    return ReadResult{std::nullopt, std::move(text)};
}

bool isFileKey(std::string const& key) {
    return std::find(fileKeys.begin(), fileKeys.end(), key) != fileKeys.end();
}

// Keys are measured in bytes; an empty key would name no parameter or slot.
bool isKeyOfEntry(std::string const& key) noexcept {
    return !key.empty() && key.size() <= maxKeyBytes;
}

/// A finite number (integers always are), true or false.
bool isSettingValue(json const& value) noexcept {
    if (value.is_boolean() || value.is_number_integer()) return true;
    // NaN and infinity have no JSON form: the library would dump them as null, which read then
    // refuses.
    return value.is_number_float() && std::isfinite(value.get_ref<json::number_float_t const&>());
}

// A missing "params" (null here) fails, unlike missing assets, which read lets through; an empty
// object passes.
bool paramsAreValid(json const* params) {
    if (params == nullptr || !params->is_object() || params->size() > maxParams) return false;
    for (auto const& [key, value] : params->items())
        if (!isKeyOfEntry(key) || !isSettingValue(value)) return false;
    return true;
}

bool assetsAreValid(json const& assets) {
    if (!assets.is_object() || assets.size() > maxAssets) return false;
    for (auto const& [key, value] : assets.items())
        if (!isKeyOfEntry(key) || !value.is_string() ||
            !isAssetReference(value.get_ref<std::string const&>()))
            return false;
    return true;
}

// Counts UTF-8 bytes, not characters: a name of 119 "a" and one "ü" is 121 bytes and too long for
// 120. A null value fails, so optional texts need their null test first.
bool isTextUpTo(json const* value, std::size_t minBytes, std::size_t maxBytes) {
    if (value == nullptr || !value->is_string()) return false;
    std::size_t const bytes = value->get_ref<std::string const&>().size();
    return bytes >= minBytes && bytes <= maxBytes;
}

/// The number a node's params give a parameter, if any.
std::optional<double> nodeNumber(json const& params, std::string_view id) {
    json const* value = jsonRead::find(params, id);
    if (value == nullptr) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
    if (value->is_number()) return value->get<double>();
    return std::nullopt;
}

}  // namespace

// "params" is written even when there is nothing in it, since read insists on an object there;
// empty assets and an empty description are left out.
json toJson(ModulePreset const& preset) {
    json file = {{"format", writtenFormat},
                 {"name", preset.name},
                 {"module", preset.module},
                 {"moduleVersion", preset.moduleVersion},
                 {"params", preset.params.is_object() ? preset.params : json::object()}};
    if (preset.assets.is_object() && !preset.assets.empty()) file["assets"] = preset.assets;
    if (!preset.description.empty()) file["description"] = preset.description;
    return file;
}

ReadResult read(json const& file) {
    if (!file.is_object()) return refused("a module preset is a JSON object");

    json const* format = jsonRead::find(file, "format");
    if (format == nullptr || !format->is_number_integer())
        return refused("a module preset needs a 'format' (a whole number from 1)");
    // A whole number past the signed 64-bit range is certainly newer than ours.
    if (format->is_number_unsigned()) {
        auto const number = format->get<std::uint64_t>();
        if (number < 1) return refused("a module preset needs a 'format' (a whole number from 1)");
        if (number > writtenFormat)
            return refused("this module preset was written by a newer version of Korvel (format " +
                           std::to_string(number) + ")");
    } else {
        // Parsed files give non-negative numbers as unsigned, but the int that toJson stores is
        // signed, so a preset checked in memory before a save comes through here, as do negative
        // numbers.
        auto const number = format->get<std::int64_t>();
        if (number < 1) return refused("a module preset needs a 'format' (a whole number from 1)");
        if (number > writtenFormat)
            return refused("this module preset was written by a newer version of Korvel (format " +
                           std::to_string(number) + ")");
    }

    // Comes after the format check, so that a newer file with keys unknown here is reported as
    // newer and not as having an unknown setting.
    for (auto const& [key, value] : file.items())
        if (!isFileKey(key)) return refused("unknown setting '" + key + "'");

    json const* name = jsonRead::find(file, "name");
    if (!isTextUpTo(name, 1, maxNameBytes)) return refused("'name' is text of 1 to 120 bytes");

    json const* module = jsonRead::find(file, "module");
    if (module == nullptr || !module->is_string() || !isModuleId(module->get_ref<std::string const&>()))
        return refused("'module' names a module (lowercase letters, digits, dots and dashes)");

    json const* version = jsonRead::find(file, "moduleVersion");
    if (version != nullptr && !jsonRead::isWholeIn(*version, 1, maxModuleVersion))
        return refused("'moduleVersion' is a whole number from 1");

    json const* description = jsonRead::find(file, "description");
    if (description != nullptr && !isTextUpTo(description, 0, maxDescriptionBytes))
        return refused("'description' is text of at most 2000 bytes");

    json const* params = jsonRead::find(file, "params");
    if (!paramsAreValid(params))
        return refused(
            "'params' holds at most 256 settings by parameter id, each a number (or true or false)");

    json const* assets = jsonRead::find(file, "assets");
    if (assets != nullptr && !assetsAreValid(*assets))
        return refused("'assets' names at most 16 files inside the asset folders, by slot");

    ModulePreset preset;
    preset.name = name->get<std::string>();
    preset.module = module->get<std::string>();
    // The range check above makes the value fit 32 bits; a file without a version counts as
    // version 1.
    preset.moduleVersion = version != nullptr ? version->get<std::uint32_t>() : 1;
    preset.params = *params;
    // With true stored as 1 and false as 0, a file that says true and one that says 1 give equal
    // presets when listings are compared.
    for (auto& value : preset.params)
        if (value.is_boolean()) value = value.get<bool>() ? 1 : 0;
    preset.assets = assets != nullptr ? *assets : json::object();
    if (description != nullptr) preset.description = description->get<std::string>();
    return ReadResult{std::move(preset), {}};
}

// Gives nothing when the node names no module, the registry doesn't know it or no instance can be
// made. Otherwise the preset holds a value for each parameter it covers, defaults included, and
// not just those the node sets.
std::optional<ModulePreset> capture(json const& node, ModuleRegistry const& registry, std::string name,
                                    std::string description) {
    json const* module = jsonRead::find(node, "module");
    if (module == nullptr || !module->is_string()) return std::nullopt;
    ModuleFactory const* factory = registry.find(module->get_ref<std::string const&>());
    if (factory == nullptr || !factory->create) return std::nullopt;
    // Made only to ask for its parameters; it is destroyed on return.
    std::unique_ptr<ModuleInstance> const instance = factory->create();
    if (!instance) return std::nullopt;

    ModulePreset preset;
    preset.name = std::move(name);
    preset.description = std::move(description);
    preset.module = module->get<std::string>();
    preset.moduleVersion = factory->info.version;

    // A "params" that is not an object reads as empty: every parameter takes its default.
    json const& params = jsonRead::object(node, "params");
    // Going by the module's parameters and not the node's drops settings the module doesn't have.
    for (Param const* param : instance->params()) {
        // Left out even when the node gives them a value.
        if (param->flags.momentary || param->id == "bypass") continue;
        // The node's value wins, with true read as 1.0; text or null counts as not set and gives
        // way to the default.
        double const value =
            nodeNumber(params, param->id).value_or(detail::shortestDouble(param->defaultValue));
        preset.params[std::string(param->id)] = detail::storedNumber(value);
    }

    for (auto const& entry : jsonRead::object(node, "assets").items()) {
        std::string const& slot = entry.key();
        json const& path = entry.value();
        if (!path.is_string() || path.get_ref<std::string const&>().empty()) continue;
        bool const known = std::any_of(factory->info.slots.begin(), factory->info.slots.end(),
                                       [&](AssetSlot const& s) { return s.id == slot; });
        // Only slots the module declares are kept, so a leftover entry in the node doesn't reach
        // the preset.
        if (known) preset.assets[slot] = path;
    }
    return preset;
}

}  // namespace kv::modulepreset
