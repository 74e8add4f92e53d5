#pragma once

#include <string>
#include <vector>

#include "kv/module/ModuleFactory.h"
#include "kv/pack/Pack.h"

namespace kv {
class AssetKinds;
class ModuleRegistry;
}  // namespace kv

namespace kv::pack {

/// The module types the definitions of `pack` describe, one per accepted definition in
/// the order of `pack.modules`. Each is its base module (found in `registry`, and owned
/// by no pack) under the definition's id, name, category, tags, description, face and
/// asset files, marked with the pack's id; its instances start at the definition's
/// parameter values, snapped to the step, which also become the defaults; fixed ones are
/// hidden, not automatable and deaf to later writes. A definition the base cannot carry
/// (an unknown base, a slot it lacks, a file of a kind the slot does not take, a value
/// for a parameter it cannot set or outside its range) gets no module type; the reason
/// is appended to `problems` as the definition's file, a blank and the message.
///
/// Creates and destroys one base instance per definition. What the module types' texts
/// view is shared by them and every instance made from them, and lives as long as the
/// longest of these. Control thread.
std::vector<ModuleFactory> factories(Pack const& pack, ModuleRegistry const& registry,
                                     AssetKinds const& kinds, std::vector<std::string>& problems);

}  // namespace kv::pack
