#include "kv/pack/Factories.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "kv/assets/AssetKinds.h"
#include "kv/base/FileNames.h"
#include "kv/module/Param.h"
#include "kv/registry/ModuleRegistry.h"

namespace kv::pack {

namespace {

/// Everything a pack module type owns: the texts and lists its description views. Made
/// once per accepted definition and shared by the module type and every instance of it,
/// so it lives as long as the longest of them. Immutable once built.
struct Definition {
    std::string id, name, category, description, face, pack;
    std::vector<std::string> tags;
    std::vector<std::string_view> tagViews;
    std::vector<std::string> defaultPaths;  ///< one per slot of the base, in its order
    std::vector<AssetSlot> slots;
    std::vector<ParamSetting> settings;
    ModuleInfo info;
    /// What keeps the base's own description alive (a gear voice's definition): the
    /// description above still views the base's texts for the fields it does not replace.
    std::shared_ptr<void const> baseHolder;
};

/// The extension of the path's file name, dot included, in small letters; empty without one.
std::string lowerExtension(std::string_view path) {
    std::string_view const name = path.substr(path.rfind('/') + 1);
    std::size_t const dot = name.rfind('.');
    std::string extension(dot == std::string_view::npos ? std::string_view() : name.substr(dot));
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

/// Whether a kind the slot accepts takes files with this extension. Kinds missing from
/// `kinds` are passed over; a kind without extensions takes every file.
bool slotTakes(AssetSlot const& slot, AssetKinds const& kinds, std::string const& extension) {
    for (std::string_view const id : slot.kinds) {
        AssetKind const* const kind = kinds.find(id);
        if (kind == nullptr) continue;
        if (kind->extensions.empty()) return true;
        if (std::find(kind->extensions.begin(), kind->extensions.end(), extension) != kind->extensions.end())
            return true;
    }
    return false;
}

/// The first file problem of the definition against the base's slots; empty when none.
std::string fileProblem(ModuleSpec const& spec, ModuleInfo const& base, AssetKinds const& kinds) {
    for (auto const& file : spec.assets) {
        std::string const& slotId = file.first;
        std::string const& path = file.second;
        auto const slot = std::find_if(base.slots.begin(), base.slots.end(),
                                       [&](AssetSlot const& s) { return s.id == slotId; });
        if (slot == base.slots.end())
            return "gives a file to slot " + quotedName(slotId) + ", which " + quotedName(spec.base) +
                   " does not have";
        if (!slotTakes(*slot, kinds, lowerExtension(path)))
            return "gives slot " + quotedName(slotId) + " the file " + quotedName(path) +
                   ", which is not a kind it takes";
    }
    return {};
}

/// The first parameter problem of the definition against an instance of its base; empty
/// when none. The framework's "bypass" and anything called "mix" are never the pack's.
std::string paramProblem(ModuleSpec const& spec, ModuleInstance const* base) {
    for (ParamSetting const& setting : spec.params) {
        Param const* const p = base != nullptr ? base->params().find(setting.id) : nullptr;
        if (p == nullptr || p == &base->bypassParam() || setting.id == "mix")
            return "sets " + quotedName(setting.id) + ", which is not a parameter of " +
                   quotedName(spec.base) + " it can set";
        if (!(setting.value >= p->min && setting.value <= p->max))
            return "sets " + quotedName(setting.id) + " outside its range";
    }
    return {};
}

std::shared_ptr<Definition const> definitionOf(ModuleSpec const& spec, std::string const& packId,
                                               ModuleFactory const& base) {
    // Built in place and never moved afterwards: the description views its strings.
    auto definition = std::make_shared<Definition>();
    Definition& d = *definition;
    d.id = spec.id;
    d.name = spec.name;
    d.category = spec.category;
    d.description = spec.description;
    d.pack = packId;
    std::string const prefix = "@" + packId + "/";
    if (!spec.face.empty() && spec.face != "base") d.face = prefix + spec.face;
    d.tags = spec.tags;
    d.tagViews.assign(d.tags.begin(), d.tags.end());
    d.slots.assign(base.info.slots.begin(), base.info.slots.end());
    d.defaultPaths.resize(d.slots.size());
    for (std::size_t i = 0; i < d.slots.size(); ++i) {
        auto const file = spec.assets.find(std::string(d.slots[i].id));
        if (file != spec.assets.end()) d.defaultPaths[i] = prefix + file->second;
        d.slots[i].defaultPath = d.defaultPaths[i];
    }
    d.settings = spec.params;
    d.baseHolder = base.holder;

    ModuleInfo& info = d.info;
    info = base.info;
    info.id = d.id;
    info.version = spec.version;
    info.name = d.name;
    if (!d.category.empty()) info.category = d.category;
    info.tags = d.tagViews;
    if (!d.description.empty()) info.description = d.description;
    info.face = spec.face == "base" ? base.info.face : std::string_view(d.face);
    info.slots = d.slots;
    info.pack = d.pack;
    return definition;
}

/// Starts the parameter at the setting as if it had always been there: value, default
/// and resting ramp, snapped to its step; a fixed setting also hides and locks it.
void start(Param& p, ParamSetting const& setting) noexcept {
    p.fixed = false;
    float const value = kv::detail::snapAndClamp(p, setting.value);
    p.defaultValue = value;
    p.setValue(value);
    p.ramp.jumpTo(p.get());
    if (setting.fixed) {
        p.flags.automatable = false;
        p.flags.hidden = true;
        p.fixed = true;
    }
}

ModuleFactory factoryOf(std::shared_ptr<Definition const> definition, ModuleFactory::Create baseCreate) {
    ModuleInfo const info = definition->info;
    ModuleFactory::Create create = [definition, baseCreate = std::move(baseCreate)] {
        std::unique_ptr<ModuleInstance> instance = baseCreate();
        if (!instance) return instance;
        instance->setInfo(definition->info, definition);
        for (ParamSetting const& setting : definition->settings)
            if (Param* const p = instance->params().find(setting.id)) start(*p, setting);
        return instance;
    };
    return ModuleFactory(info, std::move(create), std::move(definition));
}

}  // namespace

std::vector<ModuleFactory> factories(Pack const& pack, ModuleRegistry const& registry,
                                     AssetKinds const& kinds, std::vector<std::string>& problems) {
    std::vector<ModuleFactory> result;
    for (ModuleSpec const& spec : pack.modules) {
        auto const report = [&](std::string const& message) {
            problems.push_back(spec.file + " " + message);
        };
        ModuleFactory const* const base = registry.find(spec.base);
        if (base == nullptr || !base->info.pack.empty() || !base->create) {
            report("is made from " + quotedName(spec.base) + ", which is not a built-in module here");
            continue;
        }
        bool accepted = true;
        if (std::string const problem = fileProblem(spec, base->info, kinds); !problem.empty()) {
            report(problem);
            accepted = false;
        }
        {
            // Only for looking the parameters up; gone before the next definition.
            std::unique_ptr<ModuleInstance> const probe = base->create();
            if (std::string const problem = paramProblem(spec, probe.get()); !problem.empty()) {
                report(problem);
                accepted = false;
            }
        }
        if (accepted) result.push_back(factoryOf(definitionOf(spec, pack.info.id, *base), base->create));
    }
    return result;
}

}  // namespace kv::pack
