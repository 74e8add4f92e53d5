#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kv/base/DenormalGuard.h"
#include "kv/dsp/Fft.h"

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
    explicit OurReal(std::uint64_t n) : time(noise(n, 1)), re(n / 2 + 1), im(n / 2 + 1), out(n) {
        fft.prepare(n);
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
void fft(benchmark::State& state, bool forward) {
    kv::DenormalGuard denormals;
    auto const n = static_cast<std::uint64_t>(state.range(0));
    OurReal ours(n);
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
void fftwForward(benchmark::State& state) {
    fftw(state, true);
}
void fftwInverse(benchmark::State& state) {
    fftw(state, false);
}
BENCHMARK(fftForward)->RangeMultiplier(2)->Range(64, 8192);
BENCHMARK(fftwForward)->RangeMultiplier(2)->Range(64, 8192);
BENCHMARK(fftInverse)->RangeMultiplier(2)->Range(64, 8192);
BENCHMARK(fftwInverse)->RangeMultiplier(2)->Range(64, 8192);

}  // namespace
