#pragma once

#include "kv/assets/Asset.h"
#include "kv/nam/DspData.h"

#include <cstdint>

namespace kv::capture {

/// A neural capture file that passed every check: what the neural amp builds its
/// network from. Immutable once made; shared read-only between threads.
class CaptureAsset final : public Asset {
public:
    CaptureAsset(nam::DspData data, double expectedRate, std::uint64_t size)
        : captureData(std::move(data)), rate(expectedRate), size(size) {}

    /// The network's description, with the top-level weights read.
    nam::DspData const& data() const noexcept { return captureData; }
    /// Hz: the rate the network runs at when it cannot run at any rate (the capture's own
    /// rate, 48000 when the file gives none).
    double expectedRate() const noexcept { return rate; }
    /// Bytes: 4 per weight, 16 per other JSON value of the file, and 136.
    std::uint64_t sizeInBytes() const override { return size; }

private:
    nam::DspData captureData;
    double rate;
    std::uint64_t size;
};

}  // namespace kv::capture
