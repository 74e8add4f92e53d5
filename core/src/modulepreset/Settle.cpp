/*
 * Fits a module preset to the module as it is here, giving either settled params and assets with
 * notes for the user, or a reason why it can't be done. The module is looked up first, then a
 * temporary instance is made to learn its parameters. The preset goes through migration as a JSON
 * node before its keys are matched, so matching sees what migration leaves. Migration and matching
 * add to one list of notes, in that order.
 */
#include "kv/modulepreset/Settle.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "Numbers.h"
#include "kv/base/JsonRead.h"
#include "kv/registry/ModuleRegistry.h"

namespace kv::modulepreset {
namespace {

/// A number as a note shows it: whole numbers as integers (3, not 3.0), others as the
/// shortest text that reads back to the same double (0.25).
std::string shown(double value) {
    if (detail::isSmallWhole(value)) return std::to_string(static_cast<std::int64_t>(value));
    return json(value).dump();
}

// Kinds whose values settleOnto rounds after limiting them; other kinds keep their fraction.
bool isWholeKind(ParamKind kind) noexcept {
    return kind == ParamKind::integer || kind == ParamKind::toggle || kind == ParamKind::choice;
}

/// The value an entry gives: numbers as doubles, true and false as 1 and 0; other JSON
/// values give none and are dropped.
std::optional<double> entryNumber(json const& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

std::string leftOutNote(std::string_view moduleName, std::vector<std::string> const& keys) {
    std::string note = "Left out what " + std::string(moduleName) + " does not have: ";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) note += ", ";
        note += "'" + keys[i] + "'";
    }
    return note;
}

}  // namespace

SettleResult settle(ModulePreset const& preset, ModuleRegistry const& registry,
                    preset::Migrations const& migrations) {
    ModuleFactory const* factory = registry.find(preset.module);
    if (factory == nullptr)
        return SettleResult{std::nullopt, "there is no module '" + preset.module + "' here"};
    return detail::settleOnto(preset, *factory, registry, migrations);
}

namespace detail {

// Needs a factory that matches preset.module, which settle gets from the registry. The preset
// itself stays unchanged, since migration works on a JSON copy.
SettleResult settleOnto(ModulePreset const& preset, ModuleFactory const& factory,
                        ModuleRegistry const& registry, preset::Migrations const& migrations) {
    std::unique_ptr<ModuleInstance> const instance = factory.create ? factory.create() : nullptr;
    if (!instance) return SettleResult{std::nullopt, "the module '" + preset.module + "' could not be made"};

    Settled settled;
    json node = {{"module", preset.module},
                 {"moduleVersion", preset.moduleVersion},
                 {"params", preset.params},
                 {"assets", preset.assets}};
    preset::migrateNode(node, registry, migrations.moduleSteps, settled.notes);

    std::string const moduleName(factory.info.name.empty() ? factory.info.id : factory.info.name);

    std::vector<std::string> leftOut;
    // Goes through the preset's parameters rather than the module's, so a parameter the preset
    // leaves out gets neither a value nor a note.
    for (auto const& [key, value] : jsonRead::object(node, "params").items()) {
        Param const* param = instance->params().find(key);
        // The key "bypass" counts as unknown even when the module has such a parameter, so a
        // preset can't set it.
        if (param == nullptr || key == "bypass") {
            leftOut.push_back(key);
            continue;
        }
        if (param->flags.momentary) continue;
        std::optional<double> const number = entryNumber(value);
        if (!number) continue;
        double const v = *number;
        // The same converted limits serve the comparison, the note and the stored value, so these
        // can't disagree.
        double const lo = shortestDouble(param->min);
        double const hi = shortestDouble(param->max);
        double const clamped = v < lo ? lo : (v > hi ? hi : v);
        // Halves round away from zero: an integer parameter from 0 to 10 turns 2.5 into 3.
        double const rounded = isWholeKind(param->kind) ? std::round(clamped) : clamped;
        std::string const label = "'" + std::string(param->name) + "' was " + shown(v);
        // At most one note per parameter, with the range first: 12.5 for that integer parameter
        // reads as outside 0 to 10 and set to 10, with no word about the fraction.
        if (v != clamped)
            settled.notes.push_back(label + ", outside " + shown(lo) + " to " + shown(hi) + ": set to " +
                                    shown(rounded));
        else if (v != rounded)
            settled.notes.push_back(label + ", not a whole number: set to " + shown(rounded));
        settled.params[key] = storedNumber(rounded);
    }
    if (!leftOut.empty()) settled.notes.push_back(leftOutNote(moduleName, leftOut));

    for (auto const& entry : jsonRead::object(node, "assets").items()) {
        std::string const& key = entry.key();
        json const& value = entry.value();
        // A value that is not a string is dropped without a note, even under a known slot.
        if (!value.is_string()) continue;
        bool const known = std::any_of(factory.info.slots.begin(), factory.info.slots.end(),
                                       [&](AssetSlot const& slot) { return slot.id == key; });
        if (known)
            settled.assets[key] = value;
        else
            settled.notes.push_back("Left out the file for slot '" + key + "', which " + moduleName +
                                    " does not have");
    }
    return SettleResult{std::move(settled), {}};
}

}  // namespace detail
}  // namespace kv::modulepreset
