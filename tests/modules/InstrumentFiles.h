#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kv/assets/Asset.h"
#include "kv/base/Json.h"
#include "kv/modules/instrument/Instrument.h"

namespace kv::test {

/// A 32-bit float WAV file of `channels` interleaved channels.
inline std::vector<std::byte> floatWav(int rate, int channels, std::vector<float> const& interleaved) {
    std::vector<std::byte> bytes;
    auto put = [&](void const* data, std::size_t size) {
        auto const* p = static_cast<std::byte const*>(data);
        bytes.insert(bytes.end(), p, p + size);
    };
    auto u32 = [&](std::uint32_t v) { put(&v, 4); };
    auto u16 = [&](std::uint16_t v) { put(&v, 2); };
    auto const dataBytes = static_cast<std::uint32_t>(interleaved.size() * 4);
    put("RIFF", 4);
    u32(36 + dataBytes);
    put("WAVEfmt ", 8);
    u32(16);
    u16(3);  // IEEE float
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate * channels * 4));
    u16(static_cast<std::uint16_t>(channels * 4));
    u16(32);
    put("data", 4);
    u32(dataBytes);
    put(interleaved.data(), dataBytes);
    return bytes;
}

/// A folder of files in memory that an instrument's reader serves, counting the reads.
struct FilesBeside {
    std::map<std::string, std::vector<std::byte>> files;
    int reads = 0;

    DecodeContext context(double rate = 48000.0) {
        DecodeContext c;
        c.sampleRate = rate;
        c.related = [this](std::string_view name,
                           std::string& error) -> std::optional<std::vector<std::byte>> {
            ++reads;
            auto const found = files.find(std::string(name));
            if (found == files.end()) {
                error = "\"" + std::string(name) + "\" was not found beside it";
                return std::nullopt;
            }
            return found->second;
        };
        return c;
    }
};

inline std::vector<std::byte> bytesOf(json const& document) {
    std::string const text = document.dump();
    auto const* p = reinterpret_cast<std::byte const*>(text.data());
    return {p, p + text.size()};
}

/// A mono sample whose value is its own frame number: interpolated reads then give the
/// read position itself, so pitch and start can be checked to the frame.
inline std::vector<float> rampSample(std::size_t frames) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(i);
    return out;
}

/// Decodes `document` with `files` beside it, or fails the calling test.
inline std::shared_ptr<Asset const> instrumentAsset(json const& document, FilesBeside& files,
                                                    double rate = 48000.0) {
    Decoded decoded = modules::instrument::decodeInstrument(bytesOf(document), files.context(rate));
    return decoded.asset;
}

}  // namespace kv::test
