#pragma once

#include "kv/assets/Asset.h"
#include "kv/cab/CabModel.h"

#include <cstddef>
#include <span>

namespace kv::cab {

/// The decoded asset of the kind "cab": the model itself, independent of the rate;
/// every cabinet that uses the file shares it read-only and renders at its own load.
struct CabModelAsset final : Asset {
    explicit CabModelAsset(CabModel model) : model(std::move(model)) {}
    std::uint64_t sizeInBytes() const override { return 176; }

    CabModel model;
};

/// The decoder of the kind "cab" (the context is not used): "the cab model is not valid
/// JSON", or "the cab model is not usable: " and the reader's reason.
Decoded decodeCabModel(std::span<std::byte const> bytes, DecodeContext const& context);

}  // namespace kv::cab
