#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

/// The records a content pack is read into: its header (pack.json), its module
/// definitions (modules/*.json) and the whole pack as found in its folder. Plain values
/// with ordinary copy and move; any thread.
namespace kv::pack {

/// A pack's header, read from pack.json. Its "format" is checked on reading, not kept.
struct Info {
    std::string id;  ///< every module id of the pack begins with it and a dot
    std::string name;
    std::string version;  ///< dotted numbers, such as 1.2.0
    std::string author;
    std::string license;
    std::string description;  ///< may be empty
    /// Platform name ("linux-x86_64", "linux", ...) to the path of the pack's native
    /// library for it, relative to the pack folder; empty when the pack has no native code.
    std::map<std::string, std::string, std::less<>> native;

    friend bool operator==(Info const&, Info const&) = default;
};

/// One parameter value of a module definition.
struct ParamSetting {
    std::string id;  ///< the base module's parameter id
    float value = 0.0f;
    /// Hidden, not automatable and deaf to later writes in every instance.
    bool fixed = false;

    friend bool operator==(ParamSetting const&, ParamSetting const&) = default;
};

/// One module definition: a module type made from a built-in module (its base) under a
/// new id, name and face, with files of the pack in the base's asset slots and some of
/// its parameters preset or fixed.
struct ModuleSpec {
    /// "modules/" and the definition file's name; problems about it start with it.
    /// Empty when the definition was read on its own rather than from a folder.
    std::string file;
    std::string id;
    std::uint32_t version = 1;
    std::string name;
    std::string base;         ///< id of a module type that belongs to no pack
    std::string category;     ///< empty: the base's
    std::string description;  ///< empty: the base's
    std::vector<std::string> tags;
    std::map<std::string, std::string> assets;  ///< slot id to a path inside the pack
    std::vector<ParamSetting> params;           ///< ordered by parameter id, byte order
    std::string face;                           ///< empty (none), "base" or a .json file of the pack

    friend bool operator==(ModuleSpec const&, ModuleSpec const&) = default;
};

/// One pack as read from its folder.
struct Pack {
    std::filesystem::path folder;
    Info info;
    std::vector<ModuleSpec> modules;  ///< accepted definitions, in file-name order
    /// What was wrong without stopping the pack from loading, in the order it was found;
    /// each text names the file it is about.
    std::vector<std::string> problems;

    friend bool operator==(Pack const&, Pack const&) = default;
};

}  // namespace kv::pack
