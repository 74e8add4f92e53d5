#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace kv::test {

/// Audio file bytes written by libsndfile into memory, for tests of the decoders.
/// `format` is a libsndfile format such as SF_FORMAT_WAV | SF_FORMAT_PCM_16;
/// `interleaved` holds frames × channels samples. Empty when libsndfile cannot write the
/// format (a build without MP3 encoding, for one).
inline std::vector<std::byte> writeAudio(int format, int channels, int sampleRate, std::vector<float> const& interleaved) {
    struct Memory {
        std::vector<std::byte> bytes;
        sf_count_t position = 0;
    } memory;
    SF_VIRTUAL_IO io{
        [](void* self) { return sf_count_t(static_cast<Memory*>(self)->bytes.size()); },
        [](sf_count_t offset, int whence, void* self) {
            auto& m = *static_cast<Memory*>(self);
            sf_count_t const base = whence == SEEK_CUR ? m.position : whence == SEEK_END ? sf_count_t(m.bytes.size()) : 0;
            m.position = base + offset;
            return m.position;
        },
        [](void* destination, sf_count_t count, void* self) {
            auto& m = *static_cast<Memory*>(self);
            sf_count_t const n = std::max<sf_count_t>(0, std::min(count, sf_count_t(m.bytes.size()) - m.position));
            if (n > 0) std::memcpy(destination, m.bytes.data() + m.position, std::size_t(n));
            m.position += n;
            return n;
        },
        [](void const* source, sf_count_t count, void* self) {
            auto& m = *static_cast<Memory*>(self);
            if (std::size_t(m.position + count) > m.bytes.size()) m.bytes.resize(std::size_t(m.position + count));
            std::memcpy(m.bytes.data() + m.position, source, std::size_t(count));
            m.position += count;
            return count;
        },
        [](void* self) { return static_cast<Memory*>(self)->position; }};
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = sampleRate;
    info.format = format;
    SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &memory);
    if (file == nullptr) return {};
    sf_count_t const frames = sf_count_t(interleaved.size()) / channels;
    bool const ok = sf_writef_float(file, interleaved.data(), frames) == frames;
    sf_close(file);
    if (!ok) return {};
    return std::move(memory.bytes);
}

}  // namespace kv::test
