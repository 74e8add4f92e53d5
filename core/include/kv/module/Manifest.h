#pragma once

#include "kv/base/JsonFwd.h"

namespace kv {

class ModuleInstance;
struct ParamSpec;

/// The JSON description of a module type that the user interface lists modules, draws
/// faces and controls, offers slots and binds commands from. Written from a live
/// instance (its info copy and its parameter specs, nothing else), so that gear voices
/// and native modules appear exactly as the registry creates them. Every key is always
/// written; empty lists are empty arrays. Pure; control thread.
/// Throws std::out_of_range for a reading kind or band shape outside its table (only a
/// malformed module type can hold one).
json manifestOf(ModuleInstance const& instance);

namespace detail {
/// One parameter object of a manifest's "params". Kinds, units and mappings outside
/// their tables are written as "continuous", "none" and "linear".
json paramJson(ParamSpec const& spec);
}  // namespace detail

}  // namespace kv
