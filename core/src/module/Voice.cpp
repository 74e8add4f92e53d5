#include "kv/module/Voice.h"

#include <cmath>
#include <utility>

#include "kv/module/Param.h"

namespace kv {

namespace {

/// The parameter a setting may write: found by exact id, and not the framework's own
/// "bypass" or "mix" (a module's own parameter called "mix" is settable).
Param* settableParam(ModuleInstance& instance, std::string_view id) noexcept {
    Param* const p = instance.params().find(id);
    if (p == &instance.bypassParam() || p == &instance.mixParam()) return nullptr;
    return p;
}

/// Starts `p` at the voice's value as if it had always been there: the value, its
/// default and its ramp's resting point; a fixed setting also hides it and locks it.
void apply(Param& p, VoiceSetting const& setting) noexcept {
    p.fixed = false;
    float const v = detail::snapAndClamp(p, setting.value);
    if (!std::isnan(v)) p.defaultValue = v;
    p.setValue(v);
    p.ramp.jumpTo(p.get());
    if (setting.fixed) {
        p.flags.automatable = false;
        p.flags.hidden = true;
        p.fixed = true;
    }
}

}  // namespace

ModuleFactory voiceFactory(Voice const& voice, ModuleFactory const& base,
                           std::vector<std::string>& problems) {
    std::string const prefix = "voice '" + std::string(voice.info.id) + "'";
    std::size_t const problemsBefore = problems.size();
    {
        // Only for looking parameters up; gone before anything is built.
        std::unique_ptr<ModuleInstance> const probe = base.create();
        for (VoiceSetting const& setting : voice.settings) {
            Param* const p = probe ? settableParam(*probe, setting.param) : nullptr;
            if (p == nullptr) {
                problems.push_back(prefix + " sets '" + std::string(setting.param) + "', which '" +
                                   std::string(voice.base) + "' has no settable parameter for");
            } else if (!(setting.value >= p->min && setting.value <= p->max)) {  // NaN is not within
                problems.push_back(prefix + " sets '" + std::string(setting.param) + "' outside its range");
            }
        }
    }
    if (voice.files.size() > base.info.slots.size())
        problems.push_back(prefix + " gives more files than '" + std::string(voice.base) + "' has slots");
    if (problems.size() != problemsBefore) return ModuleFactory(voice.info, nullptr);

    auto definition = std::make_shared<VoiceDefinition>();
    ModuleInfo& info = definition->info;
    info = base.info;
    info.id = voice.info.id;
    info.version = voice.info.version;
    info.name = voice.info.name;
    if (!voice.info.category.empty()) info.category = voice.info.category;
    info.tags = voice.info.tags;
    info.description = voice.info.description;
    info.face = voice.info.face;
    info.listed = voice.info.listed;
    definition->slots.assign(base.info.slots.begin(), base.info.slots.end());
    for (std::size_t i = 0; i < voice.files.size(); ++i) definition->slots[i].defaultPath = voice.files[i];
    info.slots = definition->slots;
    definition->settings.assign(voice.settings.begin(), voice.settings.end());
    definition->baseHolder = base.holder;

    std::shared_ptr<VoiceDefinition const> shared = std::move(definition);
    ModuleFactory::Create create = [shared, baseCreate = base.create]() -> std::unique_ptr<ModuleInstance> {
        std::unique_ptr<ModuleInstance> instance = baseCreate();
        if (!instance) return instance;
        instance->setInfo(shared->info, shared);
        for (VoiceSetting const& setting : shared->settings)
            if (Param* const p = instance->params().find(setting.param)) apply(*p, setting);
        return instance;
    };
    ModuleInfo const composed = shared->info;
    return ModuleFactory(composed, std::move(create), std::move(shared));
}

namespace detail {

std::vector<Voice>& builtInVoices() {
    // Function-local, so that the lineup's static initialiser finds it constructed.
    static std::vector<Voice> voices;
    return voices;
}

}  // namespace detail
}  // namespace kv
