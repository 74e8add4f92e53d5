#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kv/base/Json.h"

namespace kv {
class ModuleRegistry;
}

/// Module presets: the settings of one module (parameter values and asset paths by
/// slot) kept under a name apart from any rig, so that a sound made on one node can go
/// onto any other node of the same module type. Their files (".kvmodule") come with packs
/// and from other users, so `read` never throws and copies nothing until every check
/// passed. Pure functions without state: `read` and `toJson` may run on any thread (the
/// library scan runs `read` on the worker pool); `capture` makes and frees a module
/// instance and runs on the main thread.
namespace kv::modulepreset {

/// The keys a module preset file may hold, in the order the checks name them.
inline constexpr std::array<std::string_view, 7> fileKeys{"format", "name",   "module",     "moduleVersion",
                                                          "params", "assets", "description"};
/// The library folder of module presets; each module has its own folder below it.
inline constexpr std::string_view folderName = "presets/modules";
inline constexpr std::string_view fileEnding = ".kvmodule";

/// One module's settings. A preset that came from `read` or `capture` holds numbers only
/// in `params` (true and false in a file become 1 and 0).
struct ModulePreset {
    std::string name = {};            ///< 1 to 120 bytes in a valid file
    std::string module = {};          ///< the module type's id
    std::uint32_t moduleVersion = 1;  ///< the module type's version the settings were made with
    json params = json::object();     ///< parameter id to number
    json assets = json::object();     ///< asset slot id to asset path text; may be empty
    std::string description = {};     ///< at most 2000 bytes in a valid file

    /// Member by member; params and assets as JSON values, so 3 equals 3.0. The library
    /// tells a changed entry on a rescan by this.
    friend bool operator==(ModulePreset const&, ModulePreset const&) = default;
};

/// A preset, or the text that says why the JSON is not one, never both.
struct ReadResult {
    std::optional<ModulePreset> preset;
    std::string error;

    explicit operator bool() const noexcept { return preset.has_value(); }
};

/// The file JSON: "format" 1, "name", "module", "moduleVersion", "params" (an empty
/// object when params is not one), "assets" only when it has entries and "description"
/// only when it is not empty.
json toJson(ModulePreset const& preset);

/// Checks a file's JSON in a fixed order and gives the preset or the first failing
/// check's text ("unknown setting 'x'", "'name' is text of 1 to 120 bytes", ...).
/// Never throws for any value.
[[nodiscard]] ReadResult read(json const& file);

/// The settings of a rig node's JSON ("module", "params" and "assets" are read) as a
/// preset of the installed module type: one value for every parameter of the module
/// except "bypass" and momentary ones (the node's number, true as 1 and false as 0, else
/// the parameter's default), and the node's non-empty asset paths of the module's slots.
/// Values are neither clamped nor rounded. Nothing when the node names no module that
/// the registry has or can make.
[[nodiscard]] std::optional<ModulePreset> capture(json const& node, ModuleRegistry const& registry,
                                                  std::string name, std::string description);

}  // namespace kv::modulepreset
