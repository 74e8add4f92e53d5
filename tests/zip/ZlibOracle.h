/*
 * Makes test input of three kinds, word-like, random and periodic, and gives the raw stream and
 * CRC-32 that zlib computes for a buffer. The generators return exactly the number of bytes asked
 * for, ready to pass to the encoder or the checksum. No state is kept between calls: each
 * generator starts afresh from its arguments.
 */
#pragma once

// zlib as an independent encoder for the zip tests: raw DEFLATE streams at any level and
// strategy, and test data of the kinds archives hold.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv::test::zip {

/// A raw DEFLATE stream (no zlib wrapper) of `data`.
inline std::vector<std::byte> rawDeflate(std::span<std::byte const> data, int level,
                                         int strategy = Z_DEFAULT_STRATEGY) {
    z_stream stream{};
    // Negative window bits ask for bare DEFLATE with a 32 KiB window (2^15), without zlib's header
    // and trailer.
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) throw std::runtime_error("deflateInit2");
    // Taken after the init because the bound depends on the stream's settings. The single Z_FINISH
    // call below reaches Z_STREAM_END only if the whole output fits.
    std::vector<std::byte> out(deflateBound(&stream, uLong(data.size())) + 16);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data.data()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    int const result = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    out.resize(stream.total_out);
    return out;
}

inline std::uint32_t zlibCrc(std::span<std::byte const> data) {
    return std::uint32_t(crc32(0L, reinterpret_cast<Bytef const*>(data.data()), uInt(data.size())));
}

/// Words and punctuation drawn with skewed odds, like prose or JSON: compresses about 3:1.
inline std::vector<std::byte> textLike(std::size_t size, unsigned seed = 1) {
    static char const* const words[] = {"the ", "amp ", "gain ", "\"id\": ", "cabinet ", "of ", "and ",
                                        "reverb ", "0.5, ", "{\"name\": ", "},\n", "delay ", "tone ",
                                        "preset ", "a ", "to ", "module ", "mix ", "level ", "in "};
    std::mt19937 random(seed);
    // Index 0 comes up with odds near 0.18 and each later word about 0.82 times as often; the
    // modulo below wraps large draws back into the 20 words.
    std::geometric_distribution<int> pick(0.18);
    std::vector<std::byte> out;
    out.reserve(size + 16);
    while (out.size() < size) {
        std::string const word = words[std::size_t(pick(random)) % std::size(words)];
        for (char c : word) out.push_back(std::byte(c));
        if (random() % 7 == 0) out.push_back(std::byte('a' + random() % 26));
    }
    // The last word and its extra letter can overshoot by up to 9 bytes, so the text may end
    // mid-word.
    out.resize(size);
    return out;
}

inline std::vector<std::byte> randomBytes(std::size_t size, unsigned seed = 2) {
    std::mt19937 random(seed);
    std::vector<std::byte> out(size);
    for (auto& byte : out) byte = std::byte(random() & 0xFF);
    return out;
}

inline std::vector<std::byte> repetitive(std::size_t size) {
    std::string const pattern = "abcabcabd-0123456789-";
    std::vector<std::byte> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = std::byte(pattern[i % pattern.size()]);
    return out;
}

}  // namespace kv::test::zip
