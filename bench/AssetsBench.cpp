/*
 * Benchmarks audio decoding and sample-rate conversion on synthetic stereo tones. The decode runs
 * first write the tones to a temporary file with libsndfile and load its bytes into memory, so the
 * timed loop covers decoding without disk access. The resampling run splits the same kind of
 * signal into separate channels before timing starts.
 */
#include "RealTime.h"
#include "kv/assets/AudioDecoding.h"
#include "kv/assets/Resample.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <vector>

namespace {

constexpr double seconds = 10.0;

std::vector<float> stereoTones(double rate) {
    // At 44.1 kHz this gives 441000 frames, or 882000 interleaved floats.
    auto const frames = std::size_t(seconds * rate);
    std::vector<float> samples(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        double const t = double(f) / rate;
        // The two amplitudes add up to at most 0.5, so the signal stays within full scale when
        // written as 24-bit PCM.
        samples[2 * f] = float(0.4 * std::sin(2.0 * std::numbers::pi * 110.0 * t) + 0.1 * std::sin(2.0 * std::numbers::pi * 3520.0 * t));
        samples[2 * f + 1] = float(0.4 * std::sin(2.0 * std::numbers::pi * 165.0 * t));
    }
    return samples;
}

/// A whole file's bytes, written by libsndfile through a temporary file.
std::vector<std::byte> encoded(int format, double rate) {
    auto const path = std::filesystem::temp_directory_path() / "kv-assets-bench.audio";
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = int(rate);
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // An empty result signals failure, which decode turns into a skipped benchmark.
    if (file == nullptr) return {};
    std::vector<float> const samples = stereoTones(rate);
    // sf_writef_float counts frames rather than samples, hence the division by two channels.
    sf_writef_float(file, samples.data(), sf_count_t(samples.size() / 2));
    // Closing completes the header and flushes the data, so it must come before the file is read
    // back.
    sf_close(file);
    std::ifstream stream(path, std::ios::binary);
    std::vector<char> const text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    std::filesystem::remove(path);
    std::vector<std::byte> bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
    return bytes;
}

/// Decodes 10 s of 48 kHz stereo.
void decode(benchmark::State& state, int format) {
    std::vector<std::byte> const bytes = encoded(format, 48000.0);
    if (bytes.empty()) {
        state.SkipWithError("libsndfile could not write the test file");
        return;
    }
    for (auto _ : state) {
        std::string error;
        auto decoded = kv::decodeAudio(bytes, error);
        benchmark::DoNotOptimize(decoded);
    }
    kv::bench::reportRealTime(state, std::uint64_t(seconds * 48000.0), 48000.0);
    // Counts encoded bytes, so WAV and FLAC byte rates have different bases although both hold the
    // same audio.
    state.SetBytesProcessed(std::int64_t(bytes.size()) * state.iterations());
}

void decodeWav(benchmark::State& state) { decode(state, SF_FORMAT_WAV | SF_FORMAT_PCM_24); }
BENCHMARK(decodeWav)->Name("Assets/DecodeWav")->Unit(benchmark::kMillisecond);

void decodeFlac(benchmark::State& state) { decode(state, SF_FORMAT_FLAC | SF_FORMAT_PCM_24); }
BENCHMARK(decodeFlac)->Name("Assets/DecodeFlac")->Unit(benchmark::kMillisecond);

/// Converts 10 s of 44.1 kHz stereo to 48 kHz (the phase-table path).
void resample44to48(benchmark::State& state) {
    std::vector<float> const interleaved = stereoTones(44100.0);
    std::size_t const frames = interleaved.size() / 2;
    std::vector<float> left(frames), right(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        left[f] = interleaved[2 * f];
        right[f] = interleaved[2 * f + 1];
    }
    // The block refers to left and right through these pointers, so the vectors must stay alive
    // and unresized during the loop.
    float const* channels[] = {left.data(), right.data()};
    kv::ConstAudioBlock const block{channels, 2, 0, frames};
    for (auto _ : state) {
        kv::AudioBuffer out = kv::resample(block, 44100.0, 48000.0);
        benchmark::DoNotOptimize(out.data);
    }
    // Frames and rate are both those of the source, which keeps the audio length at 10 s.
    kv::bench::reportRealTime(state, frames, 44100.0);
}
BENCHMARK(resample44to48)->Name("Assets/Resample44To48")->Unit(benchmark::kMillisecond);

}  // namespace
