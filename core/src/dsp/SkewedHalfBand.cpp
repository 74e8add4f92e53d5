#include "SkewedHalfBand.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "kv/base/ProcessorFeatures.h"

namespace kv::dsp::skewed {

bool available() noexcept {
    return processorHasAvx512();
}

namespace {

using Floats = float __attribute__((vector_size(64)));
using Ints = std::int32_t __attribute__((vector_size(64)));
using Pair = float __attribute__((vector_size(8)));

/// Section i works on the sample this many steps behind section 0's. Its input is then the
/// previous section's output from this many steps before, and the lane shift that brings it
/// there (a two-source permute, slow on this data path) has that many steps to finish: with
/// fewer, the shift, and not the sections' own feedback, would set the pace.
constexpr std::int32_t skew = 3;

/// Ticks a stage runs behind the earliest it could, see `interleaved`.
constexpr std::int32_t slack = 2;

/// Room for one stage's output until the next stage reads it: the stages run a few ticks
/// apart, so a few dozen samples at most are ever in flight.
constexpr std::uint32_t ringSize = 128;

/// One stage in the lanes: lanes 2i and 2i + 1 are section i's even and odd path.
struct Lanes {
    Floats c, x;      ///< coefficients; each section's previous input
    Floats y0;        ///< each section's previous output (its feedback state)
    Floats y1, y2;    ///< the outputs of the two steps before
    Ints start;       ///< per lane: the step at which its section gets the block's first sample
    __m512i pick;     ///< moves the last section's lanes to lanes 0 and 1
    std::int32_t delay = 0;   ///< steps until the last section has the first sample
    std::int32_t steady = 0;  ///< samples in (steps at which section 0 has a sample)
    std::int32_t total = 0;   ///< steps until the last section has had the last sample
    float const* in = nullptr;
    std::uint32_t inMask = 0;  ///< index mask: all ones for a whole buffer, else a ring's
    float* out = nullptr;
    std::uint32_t outMask = 0;
    std::int32_t writable = 0;  ///< halving: outputs from here on are not written
};

[[gnu::always_inline]] KV_TARGET_AVX512 inline Floats select(Ints mask, Floats yes, Floats no) noexcept {
    return reinterpret_cast<Floats>((reinterpret_cast<Ints>(yes) & mask) | (reinterpret_cast<Ints>(no) & ~mask));
}

[[gnu::always_inline]] KV_TARGET_AVX512 inline Floats splat(float x) noexcept {
    return Floats{x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x};
}

/// One step of a stage: section i takes sample n − skew·i. `masked` steps leave the
/// sections that have no sample at this step as they are (the ends of the block).
template <bool halving, bool masked>
[[gnu::always_inline]] KV_TARGET_AVX512 inline void step(Lanes& s, std::int32_t n) noexcept {
    // The new input of section 0 in lane 0 (even path) and lane 1 (odd path): doubling, the
    // one sample on both; halving, samples 2n + 1 and 2n. Each read on its own: the stage
    // before wrote them one by one a few steps ago, and a load spanning two pending stores
    // would wait for both to reach the cache.
    Floats b = {};
    if (!masked || n < s.steady) {
        auto const at = static_cast<std::uint32_t>(n);
        if constexpr (halving) {
            std::uint32_t const even = (2 * at) & s.inMask;
            b = reinterpret_cast<Floats>(
                _mm512_mask_broadcastss_ps(reinterpret_cast<__m512>(splat(s.in[even + 1])), 0x2, _mm_load_ss(s.in + even)));
        } else {
            b = splat(s.in[at & s.inMask]);
        }
    }
    Floats const v = __builtin_shufflevector(s.y2, b, 16, 17, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13);
    // As the one-sample form has it: the input's product first, the feedback's last.
    Floats o = (v * s.c + s.x) - s.y0 * s.c;
    if constexpr (masked) {
        Ints const step = Ints{} + n;
        Ints const active = (s.start <= step) & (s.start > step - s.steady);
        o = select(active, o, s.y0);
        s.x = select(active, v, s.x);
    } else {
        s.x = v;
    }
    s.y2 = s.y1;
    s.y1 = s.y0;
    s.y0 = o;
    if (masked && n < s.delay) return;
    std::uint32_t const t = static_cast<std::uint32_t>(n - s.delay);
    __m512 const all = reinterpret_cast<__m512>(o);
    Floats const moved = reinterpret_cast<Floats>(_mm512_mask_permutexvar_ps(all, 0xffff, s.pick, all));
    Pair const last = __builtin_shufflevector(moved, moved, 0, 1);
    if constexpr (halving) {
        if (static_cast<std::int32_t>(t) < s.writable) s.out[t & s.outMask] = (last[0] + last[1]) * 0.5f;
    } else {
        std::memcpy(s.out + ((2 * t) & s.outMask), &last, sizeof last);
    }
}

/// The steps a stage takes in one tick: `rate` of them, as many as it has samples per
/// base-rate frame. Only ticks `anywhere` in the block check where each step falls.
template <bool halving, std::int32_t rate, bool anywhere>
[[gnu::always_inline]] KV_TARGET_AVX512 inline void tick(Lanes& s, std::int32_t local) noexcept {
    for (std::int32_t k = 0; k < rate; ++k) {
        std::int32_t const n = rate * local + k;
        if (!anywhere)
            step<halving, false>(s, n);
        else if (n < 0 || n >= s.total)
            continue;
        else if (n >= s.delay && n < s.steady)
            step<halving, false>(s, n);
        else
            step<halving, true>(s, n);
    }
}

/// Position j in the flow of `count` stages: doubling j, or halving count − 1 − j.
template <bool halving, std::size_t count>
constexpr std::int32_t rateAt(std::size_t j) noexcept {
    return std::int32_t{1} << (halving ? count - 1 - j : j);
}

/// One tick of every stage, in the order data flows.
template <bool halving, bool anywhere, std::size_t count, std::size_t... j>
[[gnu::always_inline]] KV_TARGET_AVX512 inline void everyStage(Lanes (&stages)[count],
                                                                std::int32_t const (&lag)[count], std::int32_t t,
                                                                std::index_sequence<j...>) noexcept {
    (tick<halving, rateAt<halving, count>(j), anywhere>(stages[j], t - lag[j]), ...);
}

KV_TARGET_AVX512 Floats loaded(float const* sixteen) noexcept {
    Floats v;
    std::memcpy(&v, sixteen, sizeof v);
    return v;
}

KV_TARGET_AVX512 void load(Lanes& s, Chain const& chain) noexcept {
    auto const lanes = static_cast<std::int32_t>(2 * chain.sections);
    s.c = loaded(chain.coefficients);
    s.x = loaded(chain.xState);
    s.y0 = loaded(chain.yState);
    s.y1 = s.y0;
    s.y2 = s.y0;
    for (std::int32_t i = 0; i < 16; ++i) s.start[i] = skew * (i / 2);
    s.pick = _mm512_setr_epi32(lanes - 2, lanes - 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    s.delay = skew * static_cast<std::int32_t>(chain.sections - 1);
}

/// v with its tiny (below 1e-15) and not finite lanes cleared; zeros keep their sign.
KV_TARGET_AVX512 Floats flushed(Floats v) noexcept {
    Floats const size = reinterpret_cast<Floats>(reinterpret_cast<Ints>(v) & 0x7fffffff);
    Ints const keep =
        ((size >= splat(1e-15f)) & (size <= splat(std::numeric_limits<float>::max()))) | (v == Floats{});
    return select(keep, v, Floats{});
}

KV_TARGET_AVX512 void save(Lanes const& s, Chain const& chain) noexcept {
    Floats const x = flushed(s.x), y = flushed(s.y0);
    std::memcpy(chain.xState, &x, sizeof x);
    std::memcpy(chain.yState, &y, sizeof y);
}

/// Runs `count` stages interleaved, tick by tick: in each tick every stage takes its steps
/// for one base-rate frame, in the order data flows, each a few ticks behind the one that
/// feeds it so that what it reads has been written.
template <bool halving, std::size_t count>
KV_TARGET_AVX512 void interleaved(Chain const* chains, float const* input, float* output, std::size_t frames,
                                  std::size_t writable) noexcept {
    alignas(64) float rings[count > 1 ? count - 1 : 1][ringSize];
    Lanes stages[count];
    constexpr auto rateAt = skewed::rateAt<halving, count>;
    std::int32_t lag[count];
    std::int32_t ticks = 0;
    for (std::size_t j = 0; j < count; ++j) {
        Lanes& s = stages[j];
        load(s, chains[halving ? count - 1 - j : j]);
        std::int32_t const rate = rateAt(j);
        s.steady = static_cast<std::int32_t>(frames) * rate;
        s.total = s.steady + s.delay;
        s.in = j == 0 ? input : rings[j - 1];
        s.inMask = j == 0 ? ~std::uint32_t{0} : ringSize - 1;
        s.out = j + 1 == count ? output : rings[j];
        s.outMask = j + 1 == count ? ~std::uint32_t{0} : ringSize - 1;
        s.writable = j + 1 == count ? static_cast<std::int32_t>(writable) : s.steady;
        // What this stage reads first is written once the stage before has taken `delay`
        // more steps; `slack` ticks more, and what it reads was made well before, so that it
        // need not wait for the stage before's newest output to come out of its lanes.
        lag[j] = j == 0 ? 0 : lag[j - 1] + (stages[j - 1].delay + rateAt(j - 1) - 1) / rateAt(j - 1) + slack;
        ticks = std::max(ticks, lag[j] + (s.total + rate - 1) / rate);
    }
    // From `first` on until the block's last frame every stage has all its sections at
    // work, and those ticks need neither the checks nor the masks.
    std::int32_t first = 0;
    for (std::size_t j = 0; j < count; ++j)
        first = std::max(first, lag[j] + (stages[j].delay + rateAt(j) - 1) / rateAt(j));
    std::int32_t const last = static_cast<std::int32_t>(frames);
    std::int32_t t = 0;
    using Flow = std::make_index_sequence<count>;
    for (; t < std::min(first, last); ++t) everyStage<halving, true>(stages, lag, t, Flow{});
    for (; t < last; ++t) everyStage<halving, false>(stages, lag, t, Flow{});
    for (; t < ticks; ++t) everyStage<halving, true>(stages, lag, t, Flow{});
    for (std::size_t j = 0; j < count; ++j) save(stages[j], chains[halving ? count - 1 - j : j]);
}

template <bool halving>
void dispatch(Chain const* chains, std::size_t count, float const* input, float* output, std::size_t frames,
              std::size_t writable) noexcept {
    switch (count) {
        case 1:
            return interleaved<halving, 1>(chains, input, output, frames, writable);
        case 2:
            return interleaved<halving, 2>(chains, input, output, frames, writable);
        case 3:
            return interleaved<halving, 3>(chains, input, output, frames, writable);
        default:
            return;
    }
}

}  // namespace

void doubleUp(Chain const* chains, std::size_t count, float const* input, float* output,
              std::size_t frames) noexcept {
    dispatch<false>(chains, count, input, output, frames, 0);
}

void halveDown(Chain const* chains, std::size_t count, float const* input, float* output, std::size_t frames,
               std::size_t writable) noexcept {
    dispatch<true>(chains, count, input, output, frames, writable);
}

}  // namespace kv::dsp::skewed
