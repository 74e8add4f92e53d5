#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kv/base/JsonFwd.h"

/// Setlists: the running order of a live set, each step naming a library preset with an
/// optional scene and tempo and two short texts for the player. Setlist files come with
/// packs and from other users, so `read` checks every part of a document and never
/// throws; a step's preset is kept only as a preset library path, which the preset
/// library resolves inside its own folders. Pure functions: any thread.
namespace kv::setlist {

/// One step of a setlist.
struct Step {
    std::string preset;                 ///< library path "presets/….kvpreset"
    std::optional<std::int32_t> scene;  ///< 0 to 7; selected on the first track
    std::optional<double> tempo;        ///< beats per minute, 20 to 300
    std::string key;                    ///< at most 40 bytes of UTF-8
    std::string notes;                  ///< at most 2000 bytes of UTF-8

    /// Texts byte for byte, scene and tempo both absent or both present and equal; a
    /// rescan tells a changed setlist from a touched file with it.
    friend bool operator==(Step const&, Step const&) = default;
};

/// A setlist as its file holds it.
struct Setlist {
    std::string name;            ///< at most 120 bytes of UTF-8; may be empty
    bool programChange = false;  ///< MIDI program changes choose the steps while it plays
    std::vector<Step> steps;     ///< at most 200, in playing order

    friend bool operator==(Setlist const&, Setlist const&) = default;
};

/// Either a Setlist or the text that says why the document was refused, never both.
struct ReadResult {
    std::optional<Setlist> setlist;
    std::string error;

    static ReadResult success(Setlist value);
    static ReadResult failure(std::string message);
    explicit operator bool() const noexcept { return setlist.has_value(); }
};

/// Checks a setlist document and gives the Setlist, or the text of the first check that
/// fails (the step counted from 1, keys in single quotes). Never throws for any value.
[[nodiscard]] ReadResult read(json const& document);

/// The document of `setlist` ("format" 1); a step's "scene" and "tempo" only when it has
/// them. What `read` returned is written to a document that reads back equal.
json toJson(Setlist const& setlist);

}  // namespace kv::setlist
