#pragma once

#include <cstddef>

namespace kv::dsp::skewed {

/// The half-band stages of one lone channel, run with all of a stage's sections side by side
/// in one 16-lane vector: section i works on the sample 3·i steps behind the first section's,
/// so that every section's input is an output the vector made three steps before, and a step
/// of the whole stage waits only for one section's own feedback (a multiply and a
/// subtraction). The stages of one direction run interleaved, each a few steps behind the one
/// that feeds it, so that their chains overlap. Each lane does the very operations, in the
/// same order, that the oversampler's stage does on one lane for one sample: the output is
/// bit for bit the same. At the ends of a block the sections that have no sample yet, or no
/// longer, keep their states, so that states and output agree with the one-sample-at-a-time
/// form after every block.
///
/// Audio thread: no allocation, no locks. Call only where `available` is true.

/// A stage's sections and states, for one channel, as (even path, odd path) pairs: 16
/// floats each, of which the first 2 · sections are the stage's (the coefficients' others
/// zero). After every block the states that are tiny (below 1e-15) or not finite are
/// cleared, as the oversampler clears its stages'.
struct Chain {
    float const* coefficients;
    float* xState;
    float* yState;
    std::size_t sections;
};

/// The floats of a Chain's arrays; the most sections per stage (two lanes each in one
/// vector), and the most stages.
inline constexpr std::size_t lanes = 16;
inline constexpr std::size_t maxSections = lanes / 2;
inline constexpr std::size_t maxStages = 3;

/// Whether this processor runs the skewed stages (AVX-512).
bool available() noexcept;

/// Doubles `frames` samples of `input` once per chain, chains[0] first, into
/// frames · 2^count samples of `output`. count: 1 to maxStages.
void doubleUp(Chain const* chains, std::size_t count, float const* input, float* output,
              std::size_t frames) noexcept;

/// Halves frames · 2^count samples of `input` once per chain, chains[count − 1] first (the
/// highest rate), into `frames` samples, of which the first `writable` are written to
/// `output`. count: 1 to maxStages.
void halveDown(Chain const* chains, std::size_t count, float const* input, float* output, std::size_t frames,
               std::size_t writable) noexcept;

}  // namespace kv::dsp::skewed
