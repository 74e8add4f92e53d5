/*
 * Builds and searches an ordered list of asset kinds. A fresh list gets two audio kinds made here
 * and the kinds other areas registered, each passing through add, which refuses unusable or
 * repeated ids and wraps the callbacks so that a std::exception becomes an ordinary failed result.
 * Lookups by id then scan the list in order.
 */
#include "kv/assets/AssetKinds.h"

#include "kv/assets/AudioAsset.h"

#include <exception>

namespace kv {

namespace {

AssetKind kindOf(std::string id, std::string name, std::vector<std::string> extensions, bool audio,
                 AssetKind::Decoder decode, AssetKind::Summariser summarise = {}) {
    AssetKind kind;
    kind.id = std::move(id);
    kind.name = std::move(name);
    kind.extensions = std::move(extensions);
    kind.audio = audio;
    kind.decode = std::move(decode);
    kind.summarise = std::move(summarise);
    return kind;
}

}  // namespace

AssetKinds AssetKinds::withBuiltIns() {
    std::vector<AssetKind> const& registered = detail::builtInAssetKinds();
    AssetKinds list;
    // Cab models and drum patterns register from their own areas (which include this one),
    // but keep their long-standing places among the first four kinds.
    auto const addRegistered = [&](std::string_view id) {
        for (AssetKind const& kind : registered)
            if (kind.id == id) {
                list.add(kind);
                return;
            }
    };
    list.add(kindOf("ir", "impulse response", {".wav", ".flac"}, true, decodeAudioAsset));
    addRegistered("cab");
    list.add(kindOf("samples", "recording", {".wav", ".flac", ".mp3"}, true, decodeAudioAsset));
    addRegistered("drums");
    // "cab" and "drums" come round again here when registered; add refuses them because their ids
    // are taken, so nothing is listed twice.
    for (AssetKind const& kind : registered) list.add(kind);
    return list;
}

bool AssetKinds::add(AssetKind kind) {
    if (kind.id.empty() || !kind.decode || find(kind.id) != nullptr) return false;
    // The original decoder moves into the closure before the closure takes its place. A kind named
    // "recording" answers "This recording file is damaged." when its decoder throws.
    kind.decode = [decode = std::move(kind.decode), damaged = "This " + kind.name + " file is damaged."](
                      std::span<std::byte const> bytes, DecodeContext const& context) -> Decoded {
        try {
            return decode(bytes, context);
        } catch (std::exception const&) {
            return {nullptr, damaged};
        }
    };
    // An absent summariser stays empty rather than being wrapped, since callers test it to learn
    // whether the kind has summaries.
    if (kind.summarise)
        kind.summarise = [summarise = std::move(kind.summarise)](
                             std::span<std::byte const> bytes) -> std::optional<AssetSummary> {
            try {
                return summarise(bytes);
            } catch (std::exception const&) {
                return std::nullopt;
            }
        };
    kinds.push_back(std::move(kind));
    return true;
}

// The pointer leads into the vector, so a later add can invalidate it.
AssetKind const* AssetKinds::find(std::string_view id) const noexcept {
    for (AssetKind const& kind : kinds)
        if (kind.id == id) return &kind;
    return nullptr;
}

}  // namespace kv
