#pragma once

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "kv/dsp/TriodeStage.h"

// Functions under this attribute may use AVX2 and FMA: callers check the processor first.
// An attribute rather than a file-wide switch, so that no other code in the file (nor any
// out-of-line copy of a header function it calls) needs those instructions.
#define KV_AMP_WIDE __attribute__((target("avx2,fma")))

namespace kv::modules::amp {

/// Up to four triode stages stepped side by side, one in each lane of a vector of four
/// doubles: TriodeStage's full step with its table reading, done once for all four. A lane
/// whose step reads outside its table or bends sharply is redone by its TriodeStage
/// (rare). The stages' constants are copied in by take; their states move in and out with
/// statesOf and keep.
///
/// Audio thread: nothing here allocates or locks. The stages must be prepared and outlive
/// the lanes' use of them.
class TriodeLanes {
public:
    static constexpr std::size_t width = 4;
    struct alignas(32) Quad {
        std::array<double, width> v{};
    };
    /// What each lane carries from one sample to the next, as in TriodeStage::Lane.
    struct States {
        Quad couplingVoltage, couplingCurrent, cathodeVoltage, cathodeCurrent, gridVoltage, gridHistory;
        Quad gridCathodeVoltage, plateVoltage, plateSlope, gridCurrent, gridSlope, dropIntegral;
        Quad carried, previousInput;
    };

    /// count: 1 … 4 prepared stages, with the gain each stage's input takes. Lanes past count
    /// stay at zero and are never read.
    void take(dsp::TriodeStage const* stages, double const* inputGains, std::size_t count) noexcept;
    /// The stages' live states, lane by lane.
    States statesOf() const noexcept;
    /// Hands the lanes' states back to their stages.
    void keep(States const& states, dsp::TriodeStage* stages) const noexcept;
    /// Redoes lanes' steps one by one with their stages: the lanes set in `lanes` step from
    /// `from` on input x (before the input gain) into `into`, and y gets their outputs.
    void redo(States const& from, States& into, Quad const& x, unsigned lanes, Quad& y) const noexcept;

    /// One step length's coefficients and table, lane by lane.
    struct StepLanes {
        /// A table's straight end (TriodeStepTable::End), lane by lane.
        struct End {
            Quad input, gridCathode, slope, lineEnd, plateVoltage, gridCurrent, gridSlope, dropIntegral;
        };
        Quad gc, kg, kh, gk, ra, zg, zk;
        Quad low, rowCount, supply;
        End below, above;
        alignas(16) std::array<std::int32_t, width> lastRow{};
        std::array<Quad, dsp::TriodeStepTable::spanCount> offset, scale;
        std::array<dsp::TriodeStepTable::Row const*, width> rows{};
    };

    // The constants, lane by lane; read by the vector steps.
    StepLanes full, half;
    Quad stopper, supply, rest, refine, stageGain;
    Quad inputGain, carryDrive, carryGrid, carryInput, carryCoupling, carryCathode, carryGridCathode;
    std::array<dsp::TriodeStage const*, width> stages{};
    std::size_t count = 0;
};

namespace wide {

/// TriodeLanes::States in registers.
struct State {
    __m256d cV, cI, kV, kI, gV, gH, b, vp, ps, ig, gs, dd, carried, px;
};

[[gnu::always_inline]] KV_AMP_WIDE inline __m256d load(TriodeLanes::Quad const& q) noexcept {
    return _mm256_load_pd(q.v.data());
}
[[gnu::always_inline]] KV_AMP_WIDE inline void store(TriodeLanes::Quad& q, __m256d v) noexcept {
    _mm256_store_pd(q.v.data(), v);
}

[[gnu::always_inline]] KV_AMP_WIDE inline State load(TriodeLanes::States const& s) noexcept {
    return {load(s.couplingVoltage), load(s.couplingCurrent), load(s.cathodeVoltage), load(s.cathodeCurrent),
            load(s.gridVoltage),     load(s.gridHistory),     load(s.gridCathodeVoltage), load(s.plateVoltage),
            load(s.plateSlope),      load(s.gridCurrent),     load(s.gridSlope),      load(s.dropIntegral),
            load(s.carried),         load(s.previousInput)};
}
[[gnu::always_inline]] KV_AMP_WIDE inline void store(TriodeLanes::States& s, State const& w) noexcept {
    store(s.couplingVoltage, w.cV);
    store(s.couplingCurrent, w.cI);
    store(s.cathodeVoltage, w.kV);
    store(s.cathodeCurrent, w.kI);
    store(s.gridVoltage, w.gV);
    store(s.gridHistory, w.gH);
    store(s.gridCathodeVoltage, w.b);
    store(s.plateVoltage, w.vp);
    store(s.plateSlope, w.ps);
    store(s.gridCurrent, w.ig);
    store(s.gridSlope, w.gs);
    store(s.dropIntegral, w.dd);
    store(s.carried, w.carried);
    store(s.previousInput, w.px);
}

/// All ones in the lanes set in `lanes`, zero in the others.
[[gnu::always_inline]] KV_AMP_WIDE inline __m256d laneMask(int lanes) noexcept {
    return _mm256_castsi256_pd(_mm256_cmpgt_epi64(
        _mm256_and_si256(_mm256_set1_epi64x(lanes), _mm256_set_epi64x(8, 4, 2, 1)), _mm256_setzero_si256()));
}

/// b in the lanes set in `lanes`, a in the others.
[[gnu::always_inline]] KV_AMP_WIDE inline State blend(State const& a, State const& b, int lanes) noexcept {
    __m256d const m = laneMask(lanes);
    auto const pick = [m](__m256d x, __m256d y) __attribute__((always_inline, target("avx2,fma"))) {
        return _mm256_blendv_pd(x, y, m);
    };
    return {pick(a.cV, b.cV), pick(a.cI, b.cI), pick(a.kV, b.kV), pick(a.kI, b.kI), pick(a.gV, b.gV),
            pick(a.gH, b.gH), pick(a.b, b.b),   pick(a.vp, b.vp), pick(a.ps, b.ps), pick(a.ig, b.ig),
            pick(a.gs, b.gs), pick(a.dd, b.dd), pick(a.carried, b.carried), pick(a.px, b.px)};
}

[[gnu::always_inline]] KV_AMP_WIDE inline __m256d absolute(__m256d v) noexcept {
    return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
}

/// One lane's table row at position t, as [b, Vp, Ig, drop integral] and [plate slope,
/// grid slope, −, −].
template <int Lane>
[[gnu::always_inline]] KV_AMP_WIDE inline void readRow(dsp::TriodeStepTable::Row const* row, __m256d positions,
                                                      __m256d& values, __m256d& slopes) noexcept {
    __m256d const t = _mm256_permute4x64_pd(positions, Lane * 0x55);
    // The cubic as two halves joined by t², so that only two multiply-adds follow the loads.
    __m256d const high = _mm256_fmadd_pd(_mm256_load_pd(row->c[3].data()), t, _mm256_load_pd(row->c[2].data()));
    __m256d const low = _mm256_fmadd_pd(_mm256_load_pd(row->c[1].data()), t, _mm256_load_pd(row->c[0].data()));
    values = _mm256_fmadd_pd(high, _mm256_mul_pd(t, t), low);
    __m256d const s = _mm256_load_pd(row->slopes.data());
    slopes = _mm256_fmadd_pd(_mm256_permute2f128_pd(s, s, 0x01), t, s);
}

/// A table reading, lane by lane, and the lanes whose input lay inside their tables.
struct Reading {
    __m256d b, vp, ig, dd, ps, gs;
    int inside;
};

/// The lanes in `outside` read off their tables' straight ends (the lower one where
/// `below`), as TriodeStepTable::at does, into r; those whose grid-to-cathode voltage does
/// not land strictly beyond the load line's end stay marked outside, for the stage to redo.
[[gnu::always_inline]] KV_AMP_WIDE inline void beyond(TriodeLanes::StepLanes const& k, __m256d in, __m256d below,
                                                     __m256d outside, Reading& r) noexcept {
    auto const pick = [below](TriodeLanes::Quad const& low, TriodeLanes::Quad const& high)
                          __attribute__((always_inline, target("avx2,fma"))) {
        return _mm256_blendv_pd(load(high), load(low), below);
    };
    // NaN reads the lower end at its first input, as at() does.
    __m256d const rise = _mm256_sub_pd(in, pick(k.below.input, k.above.input));
    __m256d const past = _mm256_and_pd(rise, _mm256_cmp_pd(rise, rise, _CMP_ORD_Q));
    __m256d const b = _mm256_fmadd_pd(past, pick(k.below.slope, k.above.slope), pick(k.below.gridCathode, k.above.gridCathode));
    __m256d const excess = _mm256_sub_pd(b, pick(k.below.lineEnd, k.above.lineEnd));
    __m256d const vp = pick(k.below.plateVoltage, k.above.plateVoltage);
    __m256d const gs = pick(k.below.gridSlope, k.above.gridSlope);
    __m256d const ig = _mm256_fmadd_pd(gs, excess, pick(k.below.gridCurrent, k.above.gridCurrent));
    __m256d const dd = _mm256_fmadd_pd(_mm256_sub_pd(load(k.supply), vp), excess,
                                       pick(k.below.dropIntegral, k.above.dropIntegral));
    __m256d const strictly = _mm256_blendv_pd(_mm256_cmp_pd(excess, _mm256_setzero_pd(), _CMP_GT_OQ),
                                              _mm256_cmp_pd(excess, _mm256_setzero_pd(), _CMP_LT_OQ), below);
    __m256d const take = _mm256_and_pd(outside, strictly);
    r.b = _mm256_blendv_pd(r.b, b, take);
    r.vp = _mm256_blendv_pd(r.vp, vp, take);
    r.ig = _mm256_blendv_pd(r.ig, ig, take);
    r.dd = _mm256_blendv_pd(r.dd, dd, take);
    r.ps = _mm256_blendv_pd(r.ps, _mm256_setzero_pd(), take);
    r.gs = _mm256_blendv_pd(r.gs, gs, take);
    r.inside |= _mm256_movemask_pd(take);
}

/// The first Count lanes' tables read at `in`, as TriodeStepTable::at reads them; lanes
/// outside their tables read some valid row and are marked so.
template <std::size_t Count>
[[gnu::always_inline]] KV_AMP_WIDE inline Reading read(TriodeLanes::StepLanes const& k, __m256d in) noexcept {
    // The row index is limited as an unsigned integer, which also catches the huge or
    // negative values of an input outside the table.
    __m256d u = _mm256_min_pd(_mm256_fmadd_pd(in, load(k.scale[0]), load(k.offset[0])),
                              _mm256_fmadd_pd(in, load(k.scale[1]), load(k.offset[1])));
    u = _mm256_min_pd(u, _mm256_min_pd(_mm256_fmadd_pd(in, load(k.scale[2]), load(k.offset[2])),
                                       _mm256_fmadd_pd(in, load(k.scale[3]), load(k.offset[3]))));
    u = _mm256_max_pd(u, _mm256_setzero_pd());  // NaN as 0 too
    __m128i const rowIndex = _mm_min_epu32(_mm256_cvttpd_epi32(u),
                                           _mm_load_si128(reinterpret_cast<__m128i const*>(k.lastRow.data())));
    __m256d const t = _mm256_sub_pd(u, _mm256_round_pd(u, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));

    __m256d v0, v1, v2, v3, w0, w1, w2, w3;
    v1 = v2 = v3 = w1 = w2 = w3 = _mm256_setzero_pd();
    readRow<0>(k.rows[0] + _mm_cvtsi128_si32(rowIndex), t, v0, w0);
    if constexpr (Count > 1) readRow<1>(k.rows[1] + _mm_extract_epi32(rowIndex, 1), t, v1, w1);
    if constexpr (Count > 2) readRow<2>(k.rows[2] + _mm_extract_epi32(rowIndex, 2), t, v2, w2);
    if constexpr (Count > 3) readRow<3>(k.rows[3] + _mm_extract_epi32(rowIndex, 3), t, v3, w3);
    // From lanes of quantities to quantities of lanes.
    __m256d const q0 = _mm256_unpacklo_pd(v0, v1), q1 = _mm256_unpackhi_pd(v0, v1);
    __m256d const q2 = _mm256_unpacklo_pd(v2, v3), q3 = _mm256_unpackhi_pd(v2, v3);
    __m256d const r0 = _mm256_permute2f128_pd(w0, w2, 0x20), r1 = _mm256_permute2f128_pd(w1, w3, 0x20);
    // Inside: at least the table's lowest input and short of its last row's end (the few
    // inputs at that end, which at() reads at the last row's far edge, count as outside).
    __m256d const below = _mm256_cmp_pd(in, load(k.low), _CMP_NGE_UQ);  // NaN too
    __m256d const inside = _mm256_andnot_pd(below, _mm256_cmp_pd(u, load(k.rowCount), _CMP_LT_OQ));
    Reading r{.b = _mm256_permute2f128_pd(q0, q2, 0x20),
              .vp = _mm256_permute2f128_pd(q1, q3, 0x20),
              .ig = _mm256_permute2f128_pd(q0, q2, 0x31),
              .dd = _mm256_permute2f128_pd(q1, q3, 0x31),
              .ps = _mm256_unpacklo_pd(r0, r1),
              .gs = _mm256_unpackhi_pd(r0, r1),
              .inside = _mm256_movemask_pd(inside)};
    constexpr int used = (1 << Count) - 1;
    if ((r.inside & used) != used) [[unlikely]]
        beyond(k, in, below, _mm256_castsi256_pd(_mm256_xor_si256(_mm256_castpd_si256(inside), _mm256_set1_epi64x(-1))), r);
    return r;
}

/// The companion models' currents at a step's start, and the step's drive.
struct Sources {
    __m256d uC, tG, e, drive, wK;
};

[[gnu::always_inline]] KV_AMP_WIDE inline Sources sources(TriodeLanes const& c, TriodeLanes::StepLanes const& k,
                                                         State const& s, __m256d x) noexcept {
    __m256d const gc = load(k.gc);
    __m256d const uC = _mm256_fmadd_pd(gc, s.cV, s.cI);
    __m256d const tG = _mm256_fmadd_pd(load(k.kg), s.gV, _mm256_mul_pd(load(k.kh), s.gH));
    __m256d const e = _mm256_fmsub_pd(gc, x, uC);
    __m256d const drive = _mm256_fmadd_pd(_mm256_mul_pd(load(k.ra), e), load(c.stopper), tG);
    __m256d const wK = _mm256_fmadd_pd(load(k.gk), s.kV, s.kI);
    return {uC, tG, e, drive, wK};
}

/// A step's end from its sources and reading: the capacitors' new states into `next`
/// (all but carried and the previous input), and the mean plate voltage over the step by
/// first-order antiderivative anti-aliasing, as in TriodeStage.
[[gnu::always_inline]] KV_AMP_WIDE inline __m256d finish(TriodeLanes const& c, TriodeLanes::StepLanes const& k,
                                                        State const& s, __m256d x, Sources const& q,
                                                        Reading const& r, State& next) noexcept {
    __m256d const delta = _mm256_sub_pd(r.b, s.b);
    __m256d const far = _mm256_cmp_pd(absolute(delta), _mm256_set1_pd(0.01), _CMP_GT_OQ);
    __m256d const quotient =
        _mm256_sub_pd(load(c.supply), _mm256_div_pd(_mm256_sub_pd(r.dd, s.dd),
                                                    _mm256_blendv_pd(_mm256_set1_pd(1.0), delta, far)));
    __m256d const trapezoid =
        _mm256_fmadd_pd(_mm256_mul_pd(delta, _mm256_sub_pd(s.ps, r.ps)), _mm256_set1_pd(1.0 / 12.0),
                        _mm256_mul_pd(_mm256_add_pd(s.vp, r.vp), _mm256_set1_pd(0.5)));

    __m256d const vg = _mm256_mul_pd(_mm256_sub_pd(q.drive, r.ig), load(k.zg));
    next.cV = _mm256_fnmadd_pd(load(k.ra), _mm256_fmadd_pd(vg, load(c.stopper), q.e), x);
    next.cI = _mm256_fmsub_pd(load(k.gc), next.cV, q.uC);
    next.kV = _mm256_sub_pd(vg, r.b);
    next.kI = _mm256_fmsub_pd(load(k.gk), next.kV, q.wK);
    next.gV = vg;
    next.gH = _mm256_fmsub_pd(load(k.kg), vg, q.tG);
    next.b = r.b;
    next.vp = r.vp;
    next.ps = r.ps;
    next.ig = r.ig;
    next.gs = r.gs;
    next.dd = r.dd;
    return _mm256_blendv_pd(trapezoid, quotient, far);
}

/// The stage's input guard: NaN as 0, then ±1e6.
[[gnu::always_inline]] KV_AMP_WIDE inline __m256d guarded(__m256d x) noexcept {
    x = _mm256_and_pd(x, _mm256_cmp_pd(x, x, _CMP_ORD_Q));
    return _mm256_max_pd(_mm256_set1_pd(-1e6), _mm256_min_pd(_mm256_set1_pd(1e6), x));
}

/// One full step of the first Count lanes from `state` on input x (before the input gain)
/// into `next` (the other lanes get meaningless values); returns the plate voltages' swings.
/// `outside` and `sharp` get the lanes among `lanes` that read outside their table or bend
/// sharply: their results are not valid.
template <std::size_t Count>
[[gnu::always_inline]] KV_AMP_WIDE inline __m256d step(TriodeLanes const& c, State const& s, __m256d input,
                                                      State& next, int lanes, int& outside, int& sharp) noexcept {
    __m256d const x = guarded(_mm256_mul_pd(load(c.stageGain), input));
    // The table's input comes from what the last step carried and this input alone, so that
    // the chain from one step to the next runs only through the table and a few products;
    // the capacitors' updates run beside it.
    __m256d const in = _mm256_fmadd_pd(load(c.inputGain), x, s.carried);
    Sources const q = sources(c, c.full, s, x);
    __m256d const early = _mm256_fmadd_pd(
        load(c.carryDrive), q.drive,
        _mm256_fmadd_pd(load(c.carryGrid), q.tG,
                        _mm256_fmadd_pd(load(c.carryInput), x,
                                        _mm256_fmadd_pd(load(c.carryCoupling), q.uC,
                                                        _mm256_mul_pd(load(c.carryCathode), q.wK)))));
    Reading const r = read<Count>(c.full, in);
    __m256d const y = finish(c, c.full, s, x, q, r, next);
    next.carried = _mm256_fmadd_pd(load(c.carryGridCathode), r.b, _mm256_fnmadd_pd(load(c.carryDrive), r.ig, early));
    next.px = x;

    // A step that bends sharply (the slopes changed a lot over a long move) is redone as two
    // half steps, as TriodeStage does.
    __m256d const bend = _mm256_mul_pd(
        _mm256_fmadd_pd(absolute(_mm256_sub_pd(r.gs, s.gs)), load(c.refine), absolute(_mm256_sub_pd(r.ps, s.ps))),
        absolute(_mm256_sub_pd(r.b, s.b)));
    outside = ~r.inside & lanes;
    sharp = _mm256_movemask_pd(_mm256_cmp_pd(bend, _mm256_set1_pd(0.1), _CMP_GT_OQ)) & lanes & ~outside;
    return _mm256_sub_pd(y, load(c.rest));
}

/// One half step from s on guarded input x into next (carried and the previous input
/// left as they were); returns the mean plate voltage. `outside` gets the lanes that read
/// outside their half-step table.
template <std::size_t Count>
[[gnu::always_inline]] KV_AMP_WIDE inline __m256d halfStep(TriodeLanes const& c, State const& s, __m256d x,
                                                          State& next, int& outside) noexcept {
    Sources const q = sources(c, c.half, s, x);
    __m256d const in = _mm256_fmsub_pd(q.drive, load(c.half.zg), _mm256_mul_pd(q.wK, load(c.half.zk)));
    Reading const r = read<Count>(c.half, in);
    outside |= ~r.inside;
    next.carried = s.carried;
    next.px = s.px;
    return finish(c, c.half, s, x, q, r, next);
}

/// The step from s to x (the guarded input, next.px) redone as two half steps, into next;
/// returns the plate voltages' swings. `outside` gets the lanes among `lanes` whose half
/// steps read outside their tables.
template <std::size_t Count>
[[gnu::always_inline]] KV_AMP_WIDE inline __m256d inHalves(TriodeLanes const& c, State const& s, __m256d x,
                                                          State& next, int lanes, int& outside) noexcept {
    State middle;
    int off = 0;
    __m256d const y1 = halfStep<Count>(c, s, _mm256_mul_pd(_mm256_add_pd(s.px, x), _mm256_set1_pd(0.5)), middle, off);
    __m256d const y2 = halfStep<Count>(c, middle, x, next, off);
    outside = off & lanes;
    // The next full step's carried input, from the new states with the full step's weights.
    Sources const f = sources(c, c.full, next, _mm256_setzero_pd());
    __m256d const u = _mm256_fnmadd_pd(_mm256_mul_pd(load(c.full.ra), load(c.stopper)), f.uC, f.tG);
    next.carried = _mm256_fmsub_pd(load(c.full.zg), u, _mm256_mul_pd(load(c.full.zk), f.wK));
    next.px = x;
    return _mm256_sub_pd(_mm256_mul_pd(_mm256_add_pd(y1, y2), _mm256_set1_pd(0.5)), load(c.rest));
}

}  // namespace wide
}  // namespace kv::modules::amp
