#pragma once

#include "kv/assets/Asset.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kv {

/// How one sort of asset file is recognised and decoded. Copyable; copies share nothing
/// mutable. Decoders and summarisers are called from several worker threads at once.
struct AssetKind {
    using Decoder = std::function<Decoded(std::span<std::byte const> bytes, DecodeContext const& context)>;
    using Summariser = std::function<std::optional<AssetSummary>(std::span<std::byte const> bytes)>;

    std::string id;                       ///< e.g. "ir"
    std::string name;                     ///< display name inside messages, e.g. "impulse response"
    std::vector<std::string> extensions;  ///< lower case with the dot; empty accepts any
    bool audio = false;                   ///< the decoded asset depends on the sample rate
    Decoder decode;                       ///< required
    bool readsRelated = false;            ///< files name other files beside them
    Summariser summarise;                 ///< may be empty
};

namespace detail {
/// The kinds that their own areas (cab models, drum patterns, modules) register from
/// static initialisers, in order. kv_core is an object library, so such a source is
/// always linked even though nothing refers to it.
/// Written only during static initialisation; read afterwards.
std::vector<AssetKind>& builtInAssetKinds();

/// Appends `kind` to the registered kinds; returns true. For a source's static initialiser:
/// `[[maybe_unused]] bool const kvAssetKindRegistered = detail::addAssetKind({...});`
bool addAssetKind(AssetKind kind);
}  // namespace detail

}  // namespace kv
