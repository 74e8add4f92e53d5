#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

/// The immutable base of every decoded asset (an impulse response, a capture, an
/// instrument, a groove). Shared as `std::shared_ptr<Asset const>` between the asset
/// manager's cache and the module instances built from it; users find the concrete
/// type by a checked downcast.
class Asset {
public:
    virtual ~Asset() = default;
    /// The memory the asset holds, in bytes.
    virtual std::uint64_t sizeInBytes() const = 0;
};

using AssetPtr = std::shared_ptr<Asset const>;

/// What a decoder receives besides the file's bytes.
struct DecodeContext {
    /// Hz: the engine's rate at the time of the load. Decoders of rate-dependent kinds
    /// produce their audio at this rate.
    double sampleRate = 48000.0;
    /// Reads a file beside the asset by name, or fills the error text and gives nothing.
    /// Empty unless the kind reads related files.
    std::function<std::optional<std::vector<std::byte>>(std::string_view name, std::string& error)> related;
};

/// A decoder's result: the asset, or null and why.
struct Decoded {
    AssetPtr asset;
    std::string error;  ///< may be empty on failure; the manager then supplies a generic reason
};

/// A file described for a list.
struct AssetSummary {
    std::string text;    ///< one line
    double cost = -1.0;  ///< estimated processing load, above 0 up to 1, or -1 when unknown
};

}  // namespace kv
