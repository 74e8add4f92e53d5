#pragma once

#include "kv/base/JsonFwd.h"
#include "kv/module/ModuleFactory.h"
#include "kv/module/ModuleInstance.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

/// The catalogue of every module type the engine can create: the built-in modules, the
/// gear voices and the modules of content packs (native ones included), in the order
/// they were added. Every type passes one validation on the way in, so the rest of the
/// system can rely on well-formed ids, names, categories, bus counts and parameters.
///
/// A value: copied and moved whole (the engine receives it by value). Built, changed
/// and read on the control thread only; no locks.
class ModuleRegistry {
public:
    /// Every built-in module, then every built-in gear voice whose base module is
    /// present. Types that fail validation are left out without a report.
    static ModuleRegistry withBuiltIns();

    /// Validates the factory and registers it only when nothing is wrong. Returns the
    /// problems, one text each ("module 'x' has no name"); empty when it was added.
    /// One instance is made to check the parameters; a factory that makes none is
    /// refused. An exception from the factory's create function passes to the caller.
    [[nodiscard]] std::vector<std::string> add(ModuleFactory factory);

    /// The factory with exactly this id (byte for byte), or null.
    ModuleFactory const* find(std::string_view id) const noexcept;

    /// A new, unprepared instance of the module, or null when the id is unknown.
    std::unique_ptr<ModuleInstance> create(std::string_view id) const;

    /// Removes every pack's module (those whose info names a pack), keeping the order of
    /// the built-in modules and voices.
    void removePackModules();

    /// The manifest of every registered module, in registration order (a JSON array).
    /// Made once and kept until the registry next changes: every manifest takes an
    /// instance of its module, and a page asks for all of them each time it connects.
    json manifests() const;

    /// The registered factories, in registration order.
    std::span<ModuleFactory const> factories() const noexcept { return entries; }

    /// The most buses a module may have each way.
    static constexpr std::uint64_t maxBuses = 8;

private:
    std::vector<ModuleFactory> entries;
    /// The manifests of `entries`, or null until asked for; copies share it, as they
    /// hold the same factories until one of them changes.
    mutable std::shared_ptr<json const> madeManifests;
};

}  // namespace kv
