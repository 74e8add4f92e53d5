#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kv/base/Json.h"
#include "kv/modulepreset/ModulePreset.h"
#include "kv/preset/Migrations.h"

namespace kv {
class ModuleRegistry;
struct ModuleFactory;
}  // namespace kv

/// Fitting a module preset onto the module type installed now, before it is applied:
/// the module's migration steps run, parameters and slots the module lacks are left out,
/// values are clamped into range and whole-number kinds rounded, and each change gets a
/// plain-English note. Changes nothing itself. Main thread (it makes and frees a module
/// instance to look parameters up); never throws for any preset.
namespace kv::modulepreset {

/// The settings ready to apply.
struct Settled {
    json params = json::object();    ///< parameter id of the module to its settled number
    json assets = json::object();    ///< asset slot id of the module to asset path text
    std::vector<std::string> notes;  ///< what was changed or left out, in that order
};

/// The settled settings, or why there are none ("there is no module 'x' here"), never both.
struct SettleResult {
    std::optional<Settled> settled;
    std::string error;

    explicit operator bool() const noexcept { return settled.has_value(); }
};

/// Settles the preset onto the registry's module of its id. Of the migrations only the
/// module steps are used. Notes come in this order: the migration notes, one per value
/// changed (in key order), one listing every parameter left out, one per slot left out.
[[nodiscard]] SettleResult settle(ModulePreset const& preset, ModuleRegistry const& registry,
                                  preset::Migrations const& migrations);

namespace detail {

/// settle with the module type given instead of found: `registry` serves only the
/// migration steps. Lets tests settle onto descriptions the registry would not take.
[[nodiscard]] SettleResult settleOnto(ModulePreset const& preset, ModuleFactory const& factory,
                                      ModuleRegistry const& registry, preset::Migrations const& migrations);

}  // namespace detail
}  // namespace kv::modulepreset
