/*
 * Decodes the bytes of a ".json" cab model into a shared, read-only asset and registers that
 * decoder under the id "cab". Malformed JSON and an unusable model give different messages, each
 * with a null asset; success leaves the message empty. The registration is the initializer of a
 * namespace-level constant, so no code here calls it.
 */
#include "kv/cab/CabModelAsset.h"

#include <memory>

#include "kv/assets/AssetKind.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"

namespace kv::cab {

Decoded decodeCabModel(std::span<std::byte const> bytes, DecodeContext const&) {
    auto const* text = reinterpret_cast<char const*>(bytes.data());
    // The view carries the length, so the bytes need no terminating zero.
    json const value = parseJsonOrDiscarded(std::string_view(text, bytes.size()));
    if (value.is_discarded()) return {nullptr, "the cab model is not valid JSON"};
    std::string error;
    auto model = CabModel::fromJson(value, error);
    if (!model) return {nullptr, "the cab model is not usable: " + error};
    return {std::make_shared<CabModelAsset const>(std::move(*model)), {}};
}

namespace {
// The asset manager finds the kind here, so the asset area never includes this one.
[[maybe_unused]] bool const kvAssetKindRegistered = kv::detail::addAssetKind(
    {.id = "cab", .name = "cab model", .extensions = {".json"}, .decode = decodeCabModel, .summarise = {}});
}  // namespace

}  // namespace kv::cab
