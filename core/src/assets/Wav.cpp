#include "kv/assets/Wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kv/assets/AudioDecoding.h"
#include "kv/base/AtomicWrite.h"
#include "kv/base/ReadFile.h"

namespace kv {
namespace {

constexpr char const* unreadable = "not a WAV file this program can read";

/// Bytes per stored sample.
std::uint64_t sampleBytesOf(WavEncoding encoding) noexcept {
    switch (encoding) {
        case WavEncoding::Pcm16:
            return 2;
        case WavEncoding::Pcm24:
            return 3;
        default:
            return 4;
    }
}

/// A sample as a two's-complement integer of `bits`, from full scale 2^(bits−1).
std::int32_t integerSample(float sample, int bits) noexcept {
    if (std::isnan(sample)) return 0;
    double const full = std::ldexp(1.0, bits - 1);
    double const scaled = std::round(static_cast<double>(std::clamp(sample, -1.0f, 1.0f)) * full);
    return static_cast<std::int32_t>(std::clamp(scaled, -full, full - 1.0));
}

}  // namespace

std::optional<Wav> decodeWav(std::span<std::byte const> bytes, std::string& error) {
    // Only WAV containers: the shared decoder also reads FLAC and MP3.
    if (sniffAudioFormat(bytes) != AudioFormat::wav) {
        error = unreadable;
        return std::nullopt;
    }
    std::string reason;
    std::optional<DecodedAudio> decoded = decodeAudio(bytes, reason);
    if (!decoded || decoded->audio.channelCount() == 0 || !(decoded->sampleRate > 0.0)) {
        error = unreadable;
        return std::nullopt;
    }
    return Wav{std::move(decoded->audio), std::round(decoded->sampleRate)};
}

std::vector<std::byte> encodeWav(ConstAudioBlock audio, double sampleRate, WavEncoding encoding) {
    std::uint64_t const channels = audio.channelCount;
    std::uint64_t const frames = channels == 0 ? 0 : audio.frameCount;
    std::uint64_t const sampleBytes = sampleBytesOf(encoding);
    std::uint64_t const dataBytes = frames * channels * sampleBytes;

    std::vector<std::byte> file(WavHeader::bytes + dataBytes + dataBytes % 2, std::byte{0});
    auto const header = WavHeader::make(encoding, channels, sampleRate, dataBytes);
    std::copy(header.begin(), header.end(), file.begin());

    std::byte* out = file.data() + WavHeader::bytes;
    for (std::uint64_t i = 0; i < frames; ++i) {
        for (std::uint64_t c = 0; c < channels; ++c) {
            float const sample = audio.channel(c)[i];
            if (encoding == WavEncoding::Float32) {
                std::memcpy(out, &sample, 4);
            } else {
                int const bits = static_cast<int>(8 * sampleBytes);
                auto const value = static_cast<std::uint32_t>(integerSample(sample, bits));
                WavHeader::putLittleEndian(out, value, static_cast<int>(sampleBytes));
            }
            out += sampleBytes;
        }
    }
    return file;
}

std::optional<Wav> readWav(std::filesystem::path const& path, std::string& error) {
    // A RIFF file counts the bytes after its first eight in 32 bits: none is larger.
    std::optional<std::vector<std::byte>> const bytes = kv::readFileBytes(path, WavHeader::sizeFieldMax + 8);
    if (!bytes) {
        error = "cannot open " + path.string();
        return std::nullopt;
    }
    std::string reason;
    std::optional<Wav> wav = decodeWav(*bytes, reason);
    if (!wav) {
        error = path.string() + ": " + reason;
        return std::nullopt;
    }
    return wav;
}

bool writeWav(std::filesystem::path const& path, ConstAudioBlock audio, double sampleRate,
              WavEncoding encoding, std::string& error) {
    std::vector<std::byte> const bytes = encodeWav(audio, sampleRate, encoding);
    if (bytes.empty()) {
        error = "cannot encode " + path.string();
        return false;
    }
    // Replaced whole or not at all: a full disk keeps the file that was there, and a
    // link planted at the path is replaced rather than written through. The folder must
    // exist: this writer makes none.
    std::error_code status;
    std::filesystem::path const folder = path.parent_path();
    if ((folder.empty() || std::filesystem::is_directory(folder, status)) &&
        detail::writeAtomically(path, {reinterpret_cast<char const*>(bytes.data()), bytes.size()}))
        return true;
    error = "cannot write " + path.string();
    return false;
}

}  // namespace kv
