// Unpacking pack archives runs on the main thread: our DEFLATE decoder and CRC-32 over
// 64 MiB of text-like and of random data, in bytes of output per second, beside zlib's
// decoder for scale.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstddef>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kv/zip/Crc32.h"
#include "kv/zip/Inflate.h"

namespace {

// 67108864 bytes, which fits zlib's 32-bit uInt counters, so one call can take or give the whole
// buffer.
constexpr std::size_t zipBenchBytes = 64u << 20;

/// Words of JSON and prose with skewed odds: about 3:1 at zlib's default level.
std::vector<std::byte> textLikeBytes() {
    static char const* const words[] = {"the ", "amp ", "gain ", "\"id\": ", "cabinet ", "of ", "and ",
                                        "reverb ", "0.5, ", "{\"name\": ", "},\n", "delay ", "tone ",
                                        "preset ", "a ", "to ", "module ", "mix ", "level ", "in "};
    std::mt19937 random(1);
    // Word k is drawn with odds 0.18 * 0.82^k: 18 % for the first, 14.8 % for the second. The draw
    // has no upper limit, so the remainder below wraps it into the 20 words.
    std::geometric_distribution<int> pick(0.18);
    std::vector<std::byte> out;
    // The last pass starts at least one byte short and adds at most a 9-byte word and a letter, so
    // it overshoots by 9 at most and the vector never reallocates.
    out.reserve(zipBenchBytes + 16);
    while (out.size() < zipBenchBytes) {
        for (char c : std::string(words[std::size_t(pick(random)) % std::size(words)])) out.push_back(std::byte(c));
        // A stray letter after about one word in seven breaks up the repeats.
        if (random() % 7 == 0) out.push_back(std::byte('a' + random() % 26));
    }
    // Cuts the overshoot, so that both data sets have the same size.
    out.resize(zipBenchBytes);
    return out;
}

std::vector<std::byte> randomBytes() {
    std::mt19937 random(2);
    std::vector<std::byte> out(zipBenchBytes);
    for (auto& byte : out) byte = std::byte(random() & 0xFF);
    return out;
}

// Packs the data in one call as a raw DEFLATE stream. The negative window bits mean a 32 KiB
// window with no zlib header or checksum, so both decoders are given the bare format.
std::vector<std::byte> rawDeflate(std::vector<std::byte> const& data) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
    // deflateBound needs the initialised stream, and its worst-case size is what lets a single
    // Z_FINISH call complete.
    std::vector<std::byte> out(deflateBound(&stream, uLong(data.size())));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data.data()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    int const result = deflate(&stream, Z_FINISH);
    // Frees zlib's state before the result is checked, so the throw below does not leak it.
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("zlib");
    out.resize(stream.total_out);
    return out;
}

// The packed bytes and the exact output they must inflate to.
struct ZipBenchData {
    std::vector<std::byte> plain, packed;
};

// Made once, on first use: packing 128 MiB takes seconds.
ZipBenchData const& zipBenchData(bool text) {
    // The first call builds both sets, whichever one it asks for. If packing throws, the static
    // stays uninitialised and the next call tries again.
    static ZipBenchData const textData = [] {
        auto plain = textLikeBytes();
        auto packed = rawDeflate(plain);
        return ZipBenchData{std::move(plain), std::move(packed)};
    }();
    static ZipBenchData const randomData = [] {
        auto plain = randomBytes();
        auto packed = rawDeflate(plain);
        return ZipBenchData{std::move(plain), std::move(packed)};
    }();
    return text ? textData : randomData;
}

// Argument: 1 text-like, 0 random.
void zipInflate(benchmark::State& state) {
    auto const& data = zipBenchData(state.range(0) != 0);
    std::string error;
    auto const check = kv::zip::inflate(data.packed, data.plain.size(), error);
    // Checked once, outside the timing. An error set before the loop makes the loop run no
    // iterations.
    if (!check || *check != data.plain) state.SkipWithError("the data did not inflate back");
    for (auto _ : state) {
        // The output is created and destroyed within each pass, so its allocation is part of the
        // time.
        auto out = kv::zip::inflate(data.packed, data.plain.size(), error);
        benchmark::DoNotOptimize(out);
    }
    // Counts unpacked bytes, so rates compare between text and random data however well each was
    // packed.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.plain.size()));
}
BENCHMARK(zipInflate)->Name("Zip/Inflate/text")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(zipInflate)->Name("Zip/Inflate/random")->Arg(0)->Unit(benchmark::kMillisecond);

void zipZlibInflate(benchmark::State& state) {
    auto const& data = zipBenchData(state.range(0) != 0);
    // One buffer serves all passes, so zlib's figure holds no allocation of the output.
    std::vector<std::byte> out(data.plain.size());
    for (auto _ : state) {
        // A finished stream cannot simply be run again, so each pass sets up and ends its own,
        // inside the timing.
        z_stream stream{};
        inflateInit2(&stream, -15);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data.packed.data()));
        stream.avail_in = uInt(data.packed.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = uInt(out.size());
        // This is zlib's own inflate; ours is called with its namespace. The buffer holds the
        // whole output, so one call must reach the end of the stream.
        if (inflate(&stream, Z_FINISH) != Z_STREAM_END) state.SkipWithError("zlib did not inflate it");
        inflateEnd(&stream);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.plain.size()));
}
BENCHMARK(zipZlibInflate)->Name("Zip/ZlibInflate/text")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(zipZlibInflate)->Name("Zip/ZlibInflate/random")->Arg(0)->Unit(benchmark::kMillisecond);

void zipCrc32(benchmark::State& state) {
    auto const& data = zipBenchData(state.range(0) != 0);
    // The checksum runs over the unpacked bytes. Passing on its result keeps the call from being
    // optimised away.
    for (auto _ : state) benchmark::DoNotOptimize(kv::zip::crc32(data.plain));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.plain.size()));
}
BENCHMARK(zipCrc32)->Name("Zip/Crc32/text")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(zipCrc32)->Name("Zip/Crc32/random")->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
