#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kv/base/JsonFwd.h"

namespace kv {
class ModuleRegistry;
}

/// The steps that bring older documents up to date while they are read: numbered steps
/// for the preset file as a whole, for the session inside a session preset, and for one
/// module's node. Each step rewrites JSON in place and leaves a note for the user. The
/// built-in table is fixed before main runs and never changes, so any thread may use it.
namespace kv::preset {

/// A step of the file or session document: upgrades version `from` to from + 1.
struct Step {
    std::int32_t from = 0;
    std::string_view description;
    void (*apply)(json& document) = nullptr;
};

/// A step of one module's node: upgrades the module's version `from` to from + 1.
struct ModuleStep {
    std::string_view module;
    std::uint32_t from = 0;
    std::string_view description;
    void (*apply)(json& node) = nullptr;
};

/// Views of the three step lists; owns nothing.
struct Migrations {
    std::span<Step const> fileSteps;
    std::span<Step const> sessionSteps;
    std::span<ModuleStep const> moduleSteps;
};

/// The built-in steps: one file step (bare rigs and sessions become preset files), no
/// session or module steps. Valid for the life of the program.
Migrations builtInMigrations() noexcept;

/// Brings one rig node up to its registered module's version, appending a note per step
/// run (or one note when the node is newer than the installed module), and removes
/// "moduleVersion" and "pack" from nodes of registered modules. Nodes that are not
/// objects, name no text "module" or name an unregistered one are left as they are.
void migrateNode(json& node, ModuleRegistry const& registry, std::span<ModuleStep const> moduleSteps,
                 std::vector<std::string>& notes);

namespace detail {

/// Runs `steps` on `document` from version `from` up to `to`; the last step listed for a
/// version wins. Returns "no way to update a WHAT from version V" when a version has no
/// step (the document keeps what the earlier steps did). Notes go to `notes`.
std::optional<std::string> runSteps(json& document, int from, int to, std::span<Step const> steps,
                                    std::vector<std::string>& notes, std::string_view what);

/// The built-in file step from 0: wraps a bare rig or session (one saved without the
/// preset wrapper) into a preset document of format 1. The caller passes an object.
void wrapBare(json& document);

}  // namespace detail
}  // namespace kv::preset
