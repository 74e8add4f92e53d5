#pragma once

#include "kv/module/ModuleInfo.h"
#include "kv/module/ParamSpec.h"
#include "kv/native/kv_module.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Reading a native module library's descriptors into host-side descriptions. Every
/// check is made on the control thread while the library's records are read; a refusal is
/// a message text (lower case, no full stop), never an exception.
namespace kv::native {

/// The texts of one parameter or reading, owned by the host.
struct Texts {
    std::string id;
    std::string name;
    std::string group;                     ///< parameters only; empty when none
    std::vector<std::string> names;        ///< option names (choice) or value names (state)
    std::vector<std::string_view> nameViews;
};

/// The host's description of one accepted module: a copy of its descriptor, the texts
/// the host keeps, and the composed ModuleInfo, every text and list of which is a view
/// into this same object. Immutable once `describe` returns it; shared by the module's
/// factory and all its instances, and through `library` it keeps the library loaded.
/// Never copied or moved, so the views stay valid for its whole life.
struct Definition {
    Definition() = default;
    Definition(Definition const&) = delete;
    Definition& operator=(Definition const&) = delete;

    std::shared_ptr<void const> library;   ///< keeps the library's code mapped
    kv_module module{};                    ///< every callback is called through this copy
    std::string id;
    std::string name;
    std::string category;
    std::string description;               ///< empty when none
    std::string face;                      ///< "@<pack id>/<path>"; empty when none
    std::string packId;
    std::vector<std::string> tags;
    std::vector<std::string_view> tagViews;
    std::vector<Texts> paramTexts;         ///< sized once, so the views never move
    std::vector<ParamSpec> paramSpecs;
    std::vector<Texts> readingTexts;
    std::vector<ReadingSpec> readingSpecs;
    ModuleInfo info{};
};

/// Checks one parameter descriptor and fills its texts and spec. Returns the problem
/// ("has a parameter 'x' with no name"), empty when the parameter is accepted. The
/// spec's text views are left for the caller to bind to `texts` once they stop moving.
std::string readParam(kv_param const& param, Texts& texts, ParamSpec& spec);

/// The same for one reading descriptor.
std::string readReading(kv_reading const& reading, Texts& texts, ReadingSpec& spec);

/// Checks one module descriptor of the pack `packId` and builds its Definition, which
/// holds `library`. On a refusal returns null and sets `error` to the problem ("has no
/// name"). Once the module's id is accepted, `label` becomes "the native module '<id>'";
/// the caller reports a problem as label + " " + error.
std::shared_ptr<Definition const> describe(kv_module const* module, std::string_view packId,
                                           std::shared_ptr<void const> library, std::string& label,
                                           std::string& error);

/// Why a library record must be refused as a whole ("was built for version 2 of the
/// module interface, and this app speaks version 1"), or nothing when it may be read.
/// The caller reports it as "the native library " + reason + ": none of it was loaded".
std::optional<std::string> libraryRefusal(kv_library const* record);

}  // namespace kv::native
