#include "kv/registry/ModuleRegistry.h"

#include "kv/base/Json.h"
#include "kv/module/BuiltInModules.h"
#include "kv/module/Manifest.h"
#include "kv/module/Voice.h"

#include <algorithm>

namespace kv {

namespace {

// Lowercase words separated by dots; a dot is not required ("gain" passes).
bool isValidId(std::string_view id) {
    if (id.empty() || id.front() == '.' || id.back() == '.') return false;
    if (id.find("..") != std::string_view::npos) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

}  // namespace

ModuleRegistry ModuleRegistry::withBuiltIns() {
    ModuleRegistry registry;
    // Problems of built-in types are not reported: a type that fails is simply absent.
    for (ModuleFactory const& factory : detail::builtInFactories()) (void)registry.add(factory);
    // The gear voices, each on the first registered factory with its base id; a voice
    // whose base is absent, or that does not fit it, is left out without a report.
    for (Voice const& voice : detail::builtInVoices()) {
        ModuleFactory const* const base = registry.find(voice.base);
        if (base == nullptr) continue;
        std::vector<std::string> problems;
        ModuleFactory factory = voiceFactory(voice, *base, problems);
        if (problems.empty()) (void)registry.add(std::move(factory));
    }
    return registry;
}

std::vector<std::string> ModuleRegistry::add(ModuleFactory factory) {
    std::string const label = "module '" + std::string(factory.info.id) + "'";
    if (find(factory.info.id) != nullptr) return {label + " is already registered"};
    if (!factory.create) return {label + " has no way to be created"};

    // Made only for its parameter list; it lives until this returns.
    std::unique_ptr<ModuleInstance> const instance = factory.create();
    ModuleInfo const& info = factory.info;
    std::vector<std::string> problems;
    if (!isValidId(info.id)) problems.push_back(label + " needs an id of lowercase words separated by dots");
    if (info.name.empty()) problems.push_back(label + " has no name");
    if (info.category.empty()) problems.push_back(label + " has no category");
    if (info.outputChannels * info.outputBuses == 0 && !info.midiOutput) problems.push_back(label + " has no output");
    if (info.inputBuses < 1 || info.inputBuses > maxBuses || info.outputBuses < 1 || info.outputBuses > maxBuses)
        problems.push_back(label + " needs from 1 to " + std::to_string(maxBuses) + " buses each way");
    // A type that makes no instance would leave a hole in every graph that uses it.
    if (!instance)
        problems.push_back(label + " could not make an instance");
    else
        for (std::string const& problem : instance->params().problems()) problems.push_back(label + ": " + problem);
    if (problems.empty()) {
        entries.push_back(std::move(factory));
        madeManifests.reset();
    }
    return problems;
}

ModuleFactory const* ModuleRegistry::find(std::string_view id) const noexcept {
    for (ModuleFactory const& factory : entries)
        if (factory.info.id == id) return &factory;
    return nullptr;
}

std::unique_ptr<ModuleInstance> ModuleRegistry::create(std::string_view id) const {
    ModuleFactory const* const factory = find(id);
    return factory != nullptr ? factory->create() : nullptr;
}

void ModuleRegistry::removePackModules() {
    if (std::erase_if(entries, [](ModuleFactory const& factory) { return !factory.info.pack.empty(); }) > 0)
        madeManifests.reset();
}

json ModuleRegistry::manifests() const {
    if (!madeManifests) {
        json list = json::array();
        for (ModuleFactory const& factory : entries) {
            std::unique_ptr<ModuleInstance> const instance = factory.create();
            if (instance) list.push_back(manifestOf(*instance));
        }
        madeManifests = std::make_shared<json const>(std::move(list));
    }
    return *madeManifests;
}

}  // namespace kv
