#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/preset/Migrations.h"

namespace kv {
class ModuleRegistry;
}

/// Preset documents: one track's rig or a whole session with its metadata and the list of
/// asset files its nodes name. Reading checks a document (old or bare ones too), brings
/// it up to date and hands back only the rig or session; making wraps a rig or session;
/// summarising pulls out what listings show without any checks. Pure functions: any
/// thread.
namespace kv::preset {

enum class Kind { rig = 0, session = 1 };

/// "rig" or "session".
std::string_view toString(Kind kind) noexcept;

/// A preset's descriptive record.
struct Meta {
    std::string name;
    std::string author;
    std::string category;
    std::vector<std::string> genres;
    std::vector<std::string> tags;
    std::string description;

    friend bool operator==(Meta const&, Meta const&) = default;
};

/// A preset that was read: its kind, metadata, the rig or session JSON, and the notes
/// of what was brought up to date, in the order it happened.
struct Read {
    Kind kind = Kind::rig;
    Meta meta;
    json document;
    std::vector<std::string> notes;
    /// A saved state's automation slot values (see StateBlob.h); empty for other presets
    /// and for states saved before they were kept.
    std::vector<float> automationSlots;
};

/// Either a Read or the text that says why reading failed, never both.
struct ReadResult {
    std::optional<Read> read;
    std::string error;

    static ReadResult success(Read value);
    static ReadResult failure(std::string message);
    explicit operator bool() const noexcept { return read.has_value(); }
};

/// What the preset index and listings need of a preset.
struct Summary {
    Kind kind = Kind::rig;
    Meta meta;
    std::vector<std::string> modules;  ///< module ids of one rig, in node order, repeats kept
};

/// The identity of one asset file, written beside its path in a preset.
struct AssetIdentity {
    std::string hash;
    std::uint64_t size = 0;
};

/// Gives the identity of an asset path when the caller knows the file.
using AssetIdentifier = std::function<std::optional<AssetIdentity>(std::string_view path)>;

/// The "meta" object with all six keys.
json toJson(Meta const& meta);
/// A Meta from a "meta" object; wrong types read as empty, non-texts in lists are skipped.
Meta metaFromJson(json const& value);

/// Checks `document`, runs the migrations and every rig node's module steps, and gives
/// the Read or the first problem's text. Takes the document by value so a large session
/// is moved, not copied.
[[nodiscard]] ReadResult read(json document, ModuleRegistry const& registry, Migrations const& migrations);

/// The lists of a preset document at `presetAt` (its rig, its session's tracks and
/// their rigs, in files of every format) with the refusals `read` gives for them: for
/// reading outside text with parseJsonWithin, which refuses a rig past its limits before
/// the rest of it is built, or for countProblem on a document built elsewhere.
std::vector<JsonCountLimit> countLimits(std::vector<std::string> const& presetAt = {});

/// The preset document of a rig or a session: nodes of registered modules get
/// "moduleVersion" (version 2 on) and "pack" (pack modules), and "assets" lists every
/// distinct asset path in byte order, with identities where `identifier` knows them.
json make(Kind kind, Meta const& meta, json const& body, ModuleRegistry const& registry,
          AssetIdentifier const& identifier);

/// Kind, metadata and the first rig's module ids, without migrations or checks; nothing
/// when the document can't be summarised.
std::optional<Summary> summarize(json const& document);

}  // namespace kv::preset
