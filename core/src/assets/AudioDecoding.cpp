#include "kv/assets/AudioDecoding.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace kv {

namespace {

constexpr int lowestRate = 1000;     // Hz
constexpr int highestRate = 768000;  // Hz

bool startsWith(std::span<std::byte const> bytes, std::size_t offset, char const* tag) noexcept {
    std::size_t const length = std::strlen(tag);
    return bytes.size() >= offset + length && std::memcmp(bytes.data() + offset, tag, length) == 0;
}

/// A read-only file over bytes in memory, for libsndfile's virtual I/O.
struct MemoryFile {
    std::span<std::byte const> bytes;
    sf_count_t position = 0;

    static sf_count_t length(void* self) { return sf_count_t(static_cast<MemoryFile*>(self)->bytes.size()); }
    static sf_count_t seek(sf_count_t offset, int whence, void* self) {
        auto& file = *static_cast<MemoryFile*>(self);
        sf_count_t const size = sf_count_t(file.bytes.size());
        sf_count_t target = offset;
        if (whence == SEEK_CUR) target = file.position + offset;
        if (whence == SEEK_END) target = size + offset;
        if (target < 0) return -1;
        file.position = target;  // past the end is allowed; reads there give nothing
        return target;
    }
    static sf_count_t read(void* destination, sf_count_t count, void* self) {
        auto& file = *static_cast<MemoryFile*>(self);
        sf_count_t const size = sf_count_t(file.bytes.size());
        if (count <= 0 || file.position >= size) return 0;
        sf_count_t const n = std::min(count, size - file.position);
        std::memcpy(destination, file.bytes.data() + file.position, std::size_t(n));
        file.position += n;
        return n;
    }
    static sf_count_t write(void const*, sf_count_t, void*) { return 0; }
    static sf_count_t tell(void* self) { return static_cast<MemoryFile*>(self)->position; }
};

struct SndfileCloser {
    void operator()(SNDFILE* file) const noexcept { sf_close(file); }
};

/// Whether the container libsndfile found is one the sniffed format stands for, so that
/// bytes announcing one format are never decoded as another.
bool containerMatches(AudioFormat format, int sndfileFormat) noexcept {
    int const container = sndfileFormat & SF_FORMAT_TYPEMASK;
    switch (format) {
    case AudioFormat::wav:
        return container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX || container == SF_FORMAT_W64 ||
               container == SF_FORMAT_RF64;
    case AudioFormat::flac: return container == SF_FORMAT_FLAC;
    case AudioFormat::mp3: return container == SF_FORMAT_MPEG;
    case AudioFormat::unknown: break;
    }
    return false;
}

}  // namespace

std::size_t detail::decodedSampleLimit(std::size_t byteCount) noexcept {
    constexpr std::size_t perByte = 64, floor = std::size_t(1) << 24;
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    if (byteCount > (most - floor) / perByte) return most;
    return floor + perByte * byteCount;
}

AudioFormat sniffAudioFormat(std::span<std::byte const> bytes) noexcept {
    std::size_t const n = bytes.size();
    if (n >= 4) {
        if ((startsWith(bytes, 0, "RIFF") || startsWith(bytes, 0, "RF64")) && startsWith(bytes, 8, "WAVE"))
            return AudioFormat::wav;
        if (startsWith(bytes, 0, "riff")) return AudioFormat::wav;
        if (startsWith(bytes, 0, "fLaC")) return AudioFormat::flac;
    }
    if (n >= 3 && startsWith(bytes, 0, "ID3")) return AudioFormat::mp3;
    if (n >= 2 && bytes[0] == std::byte{0xFF} && (bytes[1] & std::byte{0xE6}) == std::byte{0xE2})
        return AudioFormat::mp3;
    return AudioFormat::unknown;
}

char const* toString(AudioFormat format) noexcept {
    switch (format) {
    case AudioFormat::wav: return "WAV";
    case AudioFormat::flac: return "FLAC";
    case AudioFormat::mp3: return "MP3";
    default: return "unknown";
    }
}

std::optional<DecodedAudio> decodeAudio(std::span<std::byte const> bytes, std::string& error) {
    AudioFormat const format = sniffAudioFormat(bytes);
    if (format == AudioFormat::unknown) {
        error = "not a WAV, FLAC or MP3 file";
        return std::nullopt;
    }
    std::string const damaged = std::string("the ") + toString(format) + " data is damaged or uses an encoding we cannot read";

    MemoryFile memory{bytes};
    SF_VIRTUAL_IO io{&MemoryFile::length, &MemoryFile::seek, &MemoryFile::read, &MemoryFile::write, &MemoryFile::tell};
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> const file(sf_open_virtual(&io, SFM_READ, &info, &memory));
    if (!file || !containerMatches(format, info.format)) {
        error = damaged;
        return std::nullopt;
    }
    // Rates outside 1 kHz to 768 kHz are no real audio: a claim of a few hertz would make
    // the conversion to the engine's rate grow a few bytes into minutes of work.
    if (info.channels < 1 || info.channels > 32 || info.samplerate < lowestRate ||
        info.samplerate > highestRate) {
        error = "the file reports " + std::to_string(info.channels) + " channels at " + std::to_string(info.samplerate) + " Hz";
        return std::nullopt;
    }
    auto const channels = std::size_t(info.channels);

    // Read to the end rather than trusting the reported length: an MP3's is an estimate.
    // No codec we read packs more than about 50 samples into a byte of real audio
    // (8 kbit/s MP3), but a crafted FLAC of constant blocks can pack thousands, so a few
    // kilobytes could ask for gigabytes: beyond the plausible amount the data is refused.
    std::size_t const plausible = detail::decodedSampleLimit(bytes.size());
    std::vector<float> interleaved;
    sf_count_t const reported = info.frames > 0 && info.frames != std::numeric_limits<sf_count_t>::max() ? info.frames : 0;
    interleaved.reserve(std::min(std::size_t(reported), plausible / channels) * channels);
    constexpr sf_count_t chunkFrames = 16384;
    std::size_t frames = 0;
    while (true) {
        interleaved.resize((frames + std::size_t(chunkFrames)) * channels);
        sf_count_t const got = sf_readf_float(file.get(), interleaved.data() + frames * channels, chunkFrames);
        if (got <= 0) break;
        frames += std::size_t(got);
        if (frames * channels > plausible) {
            error = damaged;
            return std::nullopt;
        }
    }
    interleaved.resize(frames * channels);
    if (frames == 0) {
        error = "the file holds no audio";
        return std::nullopt;
    }

    DecodedAudio decoded;
    decoded.audio.setSize(channels, frames);
    for (std::size_t c = 0; c < channels; ++c) {
        float* out = decoded.audio.channel(c);
        for (std::size_t f = 0; f < frames; ++f) out[f] = interleaved[f * channels + c];
    }
    decoded.sampleRate = double(info.samplerate);
    decoded.format = format;
    return decoded;
}

}  // namespace kv
