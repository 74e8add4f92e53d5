#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kv::dsp {

namespace detail {
/// One pass of the complex transform: radix 4 over sub-sequences of 4·quarter points, or
/// the closing radix-2 pass; `stride` sub-sequences are interleaved.
struct FftPass {
    std::uint64_t radix = 4;
    std::uint64_t quarter = 0;
    std::uint64_t stride = 0;
    std::uint64_t twiddleOffset = 0;
};
}  // namespace detail

/// The instruction set of the transforms. `automatic` takes AVX2 with FMA where the
/// processor and operating system support it, else SSE2 (which every x86-64 processor
/// has); `sse2` pins the baseline, so that tests cover the path older processors take.
/// Both give the transform to float rounding.
enum class FftInstructions { automatic, sse2 };

/// The real-valued FFT of a power-of-two length N that the convolver, the minimum-phase
/// design and the spectrum readings share. A real signal of N samples is packed into N/2
/// complex points, transformed as one complex sequence and split into the N/2 + 1 bins of
/// the real spectrum; the inverse runs the same steps backwards.
///
/// Spectrum layout, which every caller relies on: two float arrays `re` and `im` of
/// N/2 + 1 entries; entry k is bin k (frequency k × rate / N, from DC to Nyquist), and
/// re[k] + i·im[k] = Σ x[n]·e^(−2πikn/N), unnormalised. `inverse` scales by 1/N, so a
/// product of two forward spectra inverts to the circular convolution of the signals with
/// no further factor.
///
/// Threads: `prepare` allocates (control thread). `forward`, `inverse` and
/// `complexTransform` allocate nothing and touch only this object's arrays and the
/// caller's spans, so one object serves one thread at a time; separate objects share
/// nothing.
class Fft {
public:
    /// Prepares for N = the smallest power of two ≥ max(n, 4): n = 0…4 give 4, 5 gives 8,
    /// 1000 gives 1024. Sizes and zeroes the work arrays and fills the tables; preparing
    /// again replaces everything. Throws std::bad_alloc.
    void prepare(std::uint64_t n, FftInstructions instructions = FftInstructions::automatic);

    /// N, the real transform length; 0 before `prepare`.
    std::uint64_t size() const noexcept { return fftSize; }
    /// N/2 + 1, the bins of one spectrum; 0 before `prepare`.
    std::uint64_t bins() const noexcept { return fftSize == 0 ? 0 : fftSize / 2 + 1; }
    /// Whether the AVX2 kernels run.
    bool usesAvx2() const noexcept { return avx2; }

    // Audio thread (or any single thread): no allocation, locks or waits.

    /// The real spectrum of input[0 … N). `input` needs N samples, `re` and `im` N/2 + 1
    /// entries each; only those are read or written, and the outputs may overlap the input.
    /// Too-short spans (or an unprepared object) leave the outputs untouched.
    void forward(std::span<float const> input, std::span<float> re, std::span<float> im) noexcept;

    /// The real signal whose spectrum is given, scaled so that `inverse` after `forward`
    /// returns the input. Reads im[0] and im[N/2] too. `re` and `im` need N/2 + 1 entries,
    /// `output` N samples, and the output may overlap them; too-short spans leave the
    /// output untouched.
    void inverse(std::span<float const> re, std::span<float const> im, std::span<float> output) noexcept;

    /// The unscaled complex transform of the N/2-point work sequence in place:
    /// W[k] = Σ w[n]·e^(sign·2πikn/(N/2)) with sign −1 (forward) or +1 (inverse; any
    /// sign ≥ 0 counts as +1).
    void complexTransform(float sign) noexcept;
    /// The complex work sequence that `complexTransform` reads and writes, N/2 entries.
    std::span<float> workReal() noexcept { return workRe; }
    std::span<float> workImag() noexcept { return workIm; }

private:
    // The complex transform is a radix-4 Stockham autosort: no bit-reversal pass, every
    // pass streams through memory, ping-ponging between the work and scratch arrays. When
    // log2(N/2) is odd a radix-2 pass closes it. The forward transform reads the real
    // signal straight into its first pass, so there is no separate packing pass.
    std::uint64_t fftSize = 0;  ///< N
    std::uint64_t half = 0;     ///< N/2
    bool avx2 = false;
    std::vector<float> workRe, workIm;        ///< N/2 each
    std::vector<float> scratchRe, scratchIm;  ///< N/2 each: the other side of the ping-pong
    /// cos and sin of 2πk/N for k = 0 … N/2: the split and merge twiddles.
    std::vector<float> cosFull, sinFull;
    std::vector<detail::FftPass> passes;
    /// Per radix-4 pass of 4m points: w¹, w², w³ (real parts, then imaginary parts) for
    /// p < m, where w = e^(−2πip/(4m)); computed in double, stored as float.
    std::vector<float> twiddles;
};

}  // namespace kv::dsp
