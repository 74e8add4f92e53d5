/*
 * Connects drum patterns to the asset system. Raw bytes are parsed as JSON and turned into a
 * pattern, giving either a shared immutable asset or an error message. The summary runs the same
 * decoder, so it accepts just what decoding accepts, and a static initialiser registers both
 * functions for the kind.
 */
#include "kv/drums/DrumPatternAsset.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "kv/assets/AssetKind.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"

namespace kv::drums {

// An estimate from step counts: 2 bars of 16 steps count as 64 steps, including the 32 for fill
// and landing.
std::uint64_t DrumPatternAsset::sizeInBytes() const {
    std::uint64_t steps = 2 * std::uint64_t(std::max(pattern.steps, 0));  // fill and landing, present or not
    for (Bar const& bar : pattern.bars) steps += bar.size();
    return sizeof(DrumPattern) + steps * sizeof(Step);
}

Decoded decodeDrumPattern(std::span<std::byte const> bytes, DecodeContext const&) {
    auto const* text = reinterpret_cast<char const*>(bytes.data());
    json const value = parseJsonOrDiscarded(std::string_view(text, bytes.size()));
    if (value.is_discarded()) return {nullptr, "the drum pattern is not valid JSON"};
    std::string error;
    auto pattern =
        DrumPattern::fromJson(value, error);  // a wrongly typed text throws: the kind reports damage
    if (!pattern) return {nullptr, "the drum pattern is not usable: " + error};
    return {std::make_shared<DrumPatternAsset const>(std::move(*pattern)), {}};
}

std::optional<AssetSummary> summariseDrumPattern(std::span<std::byte const> bytes) {
    try {
        Decoded const decoded = decodeDrumPattern(bytes, {});
        // A failed decode holds a null asset, and the cast passes the null on.
        auto const* asset = dynamic_cast<DrumPatternAsset const*>(decoded.asset.get());
        if (asset == nullptr) return std::nullopt;
        return AssetSummary{asset->pattern.name + " (" + asset->pattern.describe() + ")", -1.0};
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

namespace {
// The asset manager finds the kind here, so the asset area never includes this one.
[[maybe_unused]] bool const kvAssetKindRegistered =
    kv::detail::addAssetKind({.id = "drums",
                              .name = "drum pattern",
                              .extensions = {".kvdrums"},
                              .decode = decodeDrumPattern,
                              .summarise = summariseDrumPattern});
}  // namespace

}  // namespace kv::drums
