#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "RealTime.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/DenormalGuard.h"
#include "kv/dsp/ConvolutionKernel.h"
#include "kv/dsp/Convolver.h"
#include "kv/dsp/Fft.h"
#include "kv/dsp/Oversampler.h"
#include "kv/dsp/StreamResampler.h"

namespace {

std::vector<float> noise(std::uint64_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (auto& v : x) v = dist(rng);
    return x;
}

// ---------------------------------------------------------------------------------------
// FFT against FFTW. FFTW is the reference only: the engine never links it.

/// FFTW's single-precision real transforms of one size, planned once with FFTW_MEASURE on
/// its own aligned arrays.
struct FftwReal {
    explicit FftwReal(int n)
        : size(n),
          time(fftwf_alloc_real(static_cast<std::size_t>(n))),
          spectrum(fftwf_alloc_complex(static_cast<std::size_t>(n / 2 + 1))),
          forward(fftwf_plan_dft_r2c_1d(n, time, spectrum, FFTW_MEASURE)),
          inverse(fftwf_plan_dft_c2r_1d(n, spectrum, time, FFTW_MEASURE)) {
        refill();
    }
    ~FftwReal() {
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
        fftwf_free(time);
        fftwf_free(spectrum);
    }
    FftwReal(FftwReal const&) = delete;
    FftwReal& operator=(FftwReal const&) = delete;

    /// Planning scribbles over the arrays, and c2r consumes its input: start from noise.
    void refill() {
        auto const x = noise(static_cast<std::uint64_t>(size), 1);
        std::copy(x.begin(), x.end(), time);
        fftwf_execute(forward);
    }

    int size;
    float* time;
    fftwf_complex* spectrum;
    fftwf_plan forward, inverse;
};

/// Our transform of one size with a noise input and its spectrum.
struct OurReal {
    OurReal(std::uint64_t n, kv::dsp::FftInstructions instructions)
        : time(noise(n, 1)), re(n / 2 + 1), im(n / 2 + 1), out(n) {
        fft.prepare(n, instructions);
        fft.forward(time, re, im);
    }
    void forward() { fft.forward(time, re, im); }
    void inverse() { fft.inverse(re, im, out); }

    kv::dsp::Fft fft;
    std::vector<float> time, re, im, out;
};

/// Nanoseconds per call of `run`: the best of five rounds of at least 20 ms each. Used to
/// put our transform and FFTW's side by side under the same conditions in one benchmark.
template <typename Run>
double nanosecondsPerCall(Run&& run) {
    using clock = std::chrono::steady_clock;
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        std::int64_t calls = 0;
        auto const start = clock::now();
        auto elapsed = clock::duration::zero();
        do {
            for (int i = 0; i < 64; ++i) run();
            calls += 64;
            elapsed = clock::now() - start;
        } while (elapsed < std::chrono::milliseconds(20));
        best = std::min(best, std::chrono::duration<double, std::nano>(elapsed).count() / double(calls));
    }
    return best;
}

/// Our forward or inverse transform; the counter `xFftw` is our time per transform over
/// FFTW's for the same size and direction, measured back to back in this benchmark.
void fft(benchmark::State& state, bool forward,
         kv::dsp::FftInstructions instructions = kv::dsp::FftInstructions::automatic) {
    kv::DenormalGuard denormals;
    auto const n = static_cast<std::uint64_t>(state.range(0));
    OurReal ours(n, instructions);
    for (auto _ : state) {
        if (forward)
            ours.forward();
        else
            ours.inverse();
        benchmark::DoNotOptimize(ours.re.data());
        benchmark::DoNotOptimize(ours.out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));

    FftwReal reference(static_cast<int>(n));
    double const ourNs = nanosecondsPerCall([&] {
        if (forward)
            ours.forward();
        else
            ours.inverse();
        benchmark::ClobberMemory();
    });
    double const fftwNs = nanosecondsPerCall([&] {
        fftwf_execute(forward ? reference.forward : reference.inverse);
        benchmark::ClobberMemory();
    });
    state.counters["xFftw"] = ourNs / fftwNs;
}

void fftw(benchmark::State& state, bool forward) {
    kv::DenormalGuard denormals;
    FftwReal reference(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        fftwf_execute(forward ? reference.forward : reference.inverse);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void fftForward(benchmark::State& state) {
    fft(state, true);
}
void fftInverse(benchmark::State& state) {
    fft(state, false);
}
/// The SSE2 kernels that processors without AVX2 run.
void fftForwardSse2(benchmark::State& state) {
    fft(state, true, kv::dsp::FftInstructions::sse2);
}
void fftInverseSse2(benchmark::State& state) {
    fft(state, false, kv::dsp::FftInstructions::sse2);
}
void fftwForward(benchmark::State& state) {
    fftw(state, true);
}
void fftwInverse(benchmark::State& state) {
    fftw(state, false);
}
BENCHMARK(fftForward)->Name("Dsp/FftForward")->RangeMultiplier(2)->Range(64, 8192);
BENCHMARK(fftwForward)->Name("Dsp/FftwForward")->RangeMultiplier(2)->Range(64, 8192);
BENCHMARK(fftInverse)->Name("Dsp/FftInverse")->RangeMultiplier(2)->Range(64, 8192);
BENCHMARK(fftwInverse)->Name("Dsp/FftwInverse")->RangeMultiplier(2)->Range(64, 8192);
BENCHMARK(fftForwardSse2)->Name("Dsp/FftForwardSse2")->RangeMultiplier(2)->Range(64, 8192);
BENCHMARK(fftInverseSse2)->Name("Dsp/FftInverseSse2")->RangeMultiplier(2)->Range(64, 8192);

// ---------------------------------------------------------------------------------------
// Convolution: a cabinet-like response (decaying noise) at 48 kHz, mono. At 1000 x
// realtime it takes a thousandth of one core.

constexpr double benchRate = 48000.0;

void convolver(benchmark::State& state) {
    kv::DenormalGuard denormals;
    auto const responseFrames = static_cast<std::uint64_t>(double(state.range(0)) / 1000.0 * benchRate);
    auto const blockFrames = static_cast<std::uint64_t>(state.range(1));
    kv::AudioBuffer response(1, responseFrames);
    auto const shape = noise(responseFrames, 2);
    for (std::uint64_t t = 0; t < responseFrames; ++t)
        response.channel(0)[t] = shape[t] * std::exp(-6.0f * float(t) / float(responseFrames));
    kv::dsp::Convolver convolver;
    convolver.prepare(std::make_shared<kv::dsp::ConvolutionKernel const>(response.block()), 1);
    kv::AudioBuffer input(1, blockFrames), output(1, blockFrames);
    auto const x = noise(blockFrames, 3);
    std::copy(x.begin(), x.end(), input.channel(0));
    for (auto _ : state) {
        convolver.process(input.block(), output.block());
        benchmark::DoNotOptimize(output.channel(0));
        benchmark::ClobberMemory();
    }
    kv::bench::reportRealTime(state, blockFrames, benchRate);
}
// Arguments: response length in milliseconds, block frames.
BENCHMARK(convolver)->Name("Dsp/Convolver")->ArgsProduct({{500, 2000}, {64, 512}});

// ---------------------------------------------------------------------------------------
// Oversampling around a tanh stage, mono, standard quality, 512-frame blocks: base-rate
// samples per second.

/// Up, the stage (tanh, or nothing to time the filters alone), down.
void oversampled(benchmark::State& state, bool withTanh) {
    kv::DenormalGuard denormals;
    constexpr std::uint64_t blockFrames = 512;
    kv::dsp::Oversampler oversampler;
    oversampler.prepare(1, blockFrames, static_cast<std::uint64_t>(state.range(0)),
                        kv::dsp::OversamplingQuality::standard);
    kv::AudioBuffer input(1, blockFrames), output(1, blockFrames);
    auto const x = noise(blockFrames, 4);
    std::copy(x.begin(), x.end(), input.channel(0));
    for (auto _ : state) {
        kv::AudioBlock const high = oversampler.upsample(input.block());
        if (withTanh) {
            float* samples = high.channel(0);
            for (std::uint64_t t = 0; t < high.frameCount; ++t) samples[t] = std::tanh(4.0f * samples[t]);
        }
        oversampler.downsample(output.block());
        benchmark::DoNotOptimize(output.channel(0));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blockFrames));
}
void oversampledTanh(benchmark::State& state) {
    oversampled(state, true);
}
void oversamplerAlone(benchmark::State& state) {
    oversampled(state, false);
}
BENCHMARK(oversampledTanh)->Name("Dsp/OversampledTanh")->Arg(2)->Arg(4)->Arg(8);
BENCHMARK(oversamplerAlone)->Name("Dsp/OversamplerAlone")->Arg(2)->Arg(4)->Arg(8);

// ---------------------------------------------------------------------------------------
// Stream resampling 44.1 kHz to 48 kHz in 512-frame blocks; the frames counted are the
// input's.

void streamResampler(benchmark::State& state) {
    kv::DenormalGuard denormals;
    constexpr std::uint64_t blockFrames = 512;
    kv::dsp::StreamResampler resampler;
    resampler.prepare(44100.0, 48000.0);
    auto const input = noise(blockFrames, 5);
    std::vector<float> output(resampler.maxOutput(blockFrames));
    for (auto _ : state) {
        benchmark::DoNotOptimize(resampler.process(input, output));
        benchmark::ClobberMemory();
    }
    kv::bench::reportRealTime(state, blockFrames, 44100.0);
}
BENCHMARK(streamResampler)->Name("Dsp/StreamResampler");

}  // namespace
