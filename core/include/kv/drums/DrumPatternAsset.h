#pragma once

#include "kv/assets/Asset.h"
#include "kv/drums/DrumPattern.h"

#include <cstddef>
#include <optional>
#include <span>

namespace kv::drums {

/// The decoded asset of the kind "drums": one groove, immutable once made.
struct DrumPatternAsset final : Asset {
    explicit DrumPatternAsset(DrumPattern pattern) : pattern(std::move(pattern)) {}
    /// The record plus one step for every step of every bar, and `steps` steps each for
    /// the fill and the landing bar whether present or not.
    std::uint64_t sizeInBytes() const override;

    DrumPattern pattern;
};

/// The decoder of the kind "drums" (the context is not used): "the drum pattern is not
/// valid JSON", or "the drum pattern is not usable: " and the reader's reason.
Decoded decodeDrumPattern(std::span<std::byte const> bytes, DecodeContext const& context);

/// The summariser of the kind "drums": name, " (", the meter line and ")", cost −1;
/// nothing when the groove does not decode.
std::optional<AssetSummary> summariseDrumPattern(std::span<std::byte const> bytes);

}  // namespace kv::drums
