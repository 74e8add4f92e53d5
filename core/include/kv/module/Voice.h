#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kv/module/ModuleFactory.h"
#include "kv/module/ModuleInfo.h"

namespace kv {

/// One preset value of a gear voice, in the parameter's own unit (an option index for a
/// choice, 0 or 1 for a toggle).
struct VoiceSetting {
    std::string_view param = {};  ///< id of a parameter of the base module
    float value = 0.0f;
    /// The voice fixes the parameter at this value: hidden, not automatable, and deaf to
    /// later writes for the life of the instance.
    bool fixed = false;
};

/// A gear voice: a built-in module type that dresses one core module as a named piece of
/// gear. It adds no processing of its own; it renames the module, starts some of its
/// parameters at preset values, may fix them, and may give its asset slots default
/// files. Constant data that views static texts and arrays and lives for the whole run.
///
/// Of `info` a voice uses only id, version, name, category (empty: the base module's),
/// tags, description, face and listed; everything else comes from the base module.
struct Voice {
    ModuleInfo info;
    std::string_view base = {};                ///< id of the core module the voice dresses
    std::span<VoiceSetting const> settings{};  ///< applied in this order
    /// Default asset paths for the base module's slots, the first for the first slot;
    /// never more than the base has slots.
    std::span<std::string_view const> files{};
};

/// What a voice's module type is made from, built once by voiceFactory and shared by the
/// voice's factory and by every instance it makes (so the views of `info` stay valid
/// while any of them lives). Immutable once built, so any thread may read it.
struct VoiceDefinition {
    /// The base module's description dressed as the voice; its texts and tags view the
    /// constant lineup data, its `slots` views the vector below.
    ModuleInfo info;
    /// The base module's slots, with the voice's files as their default paths.
    std::vector<AssetSlot> slots;
    std::vector<VoiceSetting> settings;
    /// Whatever kept the base module's own description and code alive (empty for
    /// built-in modules). Held so that dressing an instance, which replaces the holder
    /// the instance came with, never lets go of the code the instance runs.
    std::shared_ptr<void const> baseHolder;
};

/// The module type of `voice`, built on `base` (the registered factory whose id is the
/// voice's base). Each fault of the voice appends one message to `problems` (a setting
/// the base cannot take, a value outside the parameter's range, more files than slots)
/// and nothing is thrown for it; the factory is then incomplete (the voice's own info,
/// no create function, no holder) and must not be registered. Creates one instance of
/// the base to look its parameters up. A base without a create function throws
/// std::bad_function_call. Control thread.
///
/// The complete factory's create makes a base instance, dresses it with the voice's
/// description and applies the settings in order: each value, snapped and clamped, also
/// becomes the parameter's default and its ramp's resting point; a fixed one is hidden,
/// not automatable and deaf to later writes.
ModuleFactory voiceFactory(Voice const& voice, ModuleFactory const& base, std::vector<std::string>& problems);

namespace detail {

/// The built-in gear voices, in lineup order. A function-local static, so the lineup can
/// append to it from its static initialiser whatever the order of initialisation.
/// Written only during static initialisation; read (and turned into module types by the
/// registry) afterwards.
std::vector<Voice>& builtInVoices();

}  // namespace detail
}  // namespace kv
