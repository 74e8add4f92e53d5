// Tone matching: the analysis of a long reference, the band fit, and a whole match as the
// tone matcher's worker runs it (decode, riff, prepare, play through the rig, compare).

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "RealTime.h"
#include "kv/assets/AssetLocations.h"
#include "kv/assets/AudioDecoding.h"
#include "kv/assets/Wav.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Json.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/render/TestRiff.h"
#include "kv/tonematch/Fit.h"
#include "kv/tonematch/RigMatch.h"

namespace {

constexpr double matchRate = 48000.0;

std::vector<float> riffWith(std::uint32_t seed) {
    std::vector<kv::render::PluckedNote> const notes = kv::render::testRiff();
    return kv::render::renderGuitar(
        notes, {.sampleRate = matchRate, .seed = seed, .peakDb = -10.0f, .tailSeconds = 0.5});
}

/// `seconds` of stereo guitar: the riff played with other strings, over and over, the
/// right channel a little behind the left.
kv::AudioBuffer longGuitar(double seconds) {
    std::vector<float> const riff = riffWith(11);
    auto const frames = static_cast<std::uint64_t>(seconds * matchRate);
    kv::AudioBuffer out(2, frames);
    for (std::uint64_t i = 0; i < frames; ++i) {
        out.channel(0)[i] = riff[i % riff.size()];
        out.channel(1)[i] = 0.8f * riff[(i + 480) % riff.size()];
    }
    return out;
}

/// The analysis of ten minutes of stereo: the longest reference a match reads.
void analyseLongReference(benchmark::State& state) {
    kv::AudioBuffer const reference = longGuitar(600.0);
    std::string error;
    for (auto _ : state) {
        std::optional<kv::tonematch::Spectrum> spectrum =
            kv::tonematch::analyse(reference.block(), matchRate, error);
        benchmark::DoNotOptimize(spectrum);
    }
    kv::bench::reportRealTime(state, reference.frameCount(), matchRate);
}
BENCHMARK(analyseLongReference)->Name("ToneMatch/Analyse/600")->Unit(benchmark::kMillisecond)->UseRealTime();

/// One fit of a target with a few broad bumps, as a cab-to-cab difference gives.
void fitTarget(benchmark::State& state) {
    std::array<float, kv::tonematch::pointCount> target{}, weights{};
    for (std::size_t m = 0; m < kv::tonematch::pointCount; ++m) {
        double const octave = std::log2(kv::tonematch::pointHz(m) / 1000.0);
        target[m] = static_cast<float>(6.0 * std::sin(1.3 * octave) -
                                       4.0 * std::exp(-(octave - 2.0) * (octave - 2.0)));
        weights[m] = m < 6 || m > 50 ? 0.25f : 1.0f;
    }
    for (auto _ : state) {
        std::array<float, kv::tonematch::bandCount> gains = kv::tonematch::fit(target, weights);
        benchmark::DoNotOptimize(gains);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(fitTarget)->Name("ToneMatch/Fit")->Unit(benchmark::kMillisecond);

/// A speaker-like impulse response: 100 ms of decaying, band-limited noise.
kv::AudioBuffer benchCabinet() {
    auto const frames = static_cast<std::uint64_t>(0.1 * matchRate);
    kv::AudioBuffer ir(1, frames);
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    double low = 0.0, high = 0.0, previous = 0.0;
    double const lowPole = std::exp(-2.0 * std::numbers::pi * 5000.0 / matchRate);
    double const highPole = std::exp(-2.0 * std::numbers::pi * 90.0 / matchRate);
    for (std::uint64_t i = 0; i < frames; ++i) {
        double const x = noise(random) * std::exp(-static_cast<double>(i) / matchRate / 0.012);
        low = (1.0 - lowPole) * x + lowPole * low;
        high = highPole * (high + low - previous);
        previous = low;
        ir.channel(0)[i] = static_cast<float>(high);
    }
    return ir;
}

/// A whole match: a 60 s stereo reference file against the test riff through the main
/// job's rig (overdrive, tube amp, cabinet), from the file's bytes to the result JSON.
void wholeMatch(benchmark::State& state) {
    std::filesystem::path const content = std::filesystem::temp_directory_path() / "korvel-tonematch-bench";
    std::filesystem::create_directories(content / "irs");
    std::string error;
    kv::AudioBuffer const cabinet = benchCabinet();
    if (!kv::writeWav(content / "irs/cab.wav", cabinet.block(), matchRate, kv::WavEncoding::Float32, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    kv::AssetLocations locations;
    locations.factoryFolder = content;
    kv::ModuleRegistry const registry = kv::ModuleRegistry::withBuiltIns();
    kv::json const rig{
        {"nodes",
         {{{"id", "drive"}, {"module", "core.drive.overdrive"}, {"params", {{"drive", 4.0}, {"level", 5.0}}}},
          {{"id", "amp"}, {"module", "core.amp.tube"}, {"params", {{"gain", 5.0}}}},
          {{"id", "cab"}, {"module", "core.cab.cabinet"}, {"assets", {{"a", "irs/cab.wav"}}}}}},
        {"connections",
         {{{"from", "input"}, {"to", "drive"}},
          {{"from", "drive"}, {"to", "amp"}},
          {{"from", "amp"}, {"to", "cab"}},
          {{"from", "cab"}, {"to", "output"}}}}};
    kv::AudioBuffer const reference = longGuitar(60.0);
    std::vector<std::byte> const file = kv::encodeWav(reference.block(), matchRate, kv::WavEncoding::Pcm16);

    for (auto _ : state) {
        std::optional<kv::DecodedAudio> const decoded = kv::decodeAudio(file, error);
        std::vector<float> const playing = riffWith(1);
        float const* channels[] = {playing.data()};
        kv::tonematch::PreparedRig const prepared = kv::tonematch::prepare(rig, registry);
        std::optional<kv::tonematch::Match> const match =
            kv::tonematch::matchRig(prepared, registry, locations, decoded->audio.block(),
                                    decoded->sampleRate, {channels, 1, 0, playing.size()}, matchRate, error);
        if (!match) {
            state.SkipWithError(error.c_str());
            break;
        }
        kv::json result = kv::tonematch::toJson(*match, prepared);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove_all(content);
}
BENCHMARK(wholeMatch)->Name("ToneMatch/Match/60")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
